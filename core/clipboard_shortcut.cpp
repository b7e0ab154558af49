/*
 * Holds back Control down, letter down, letter up and Control up, and replaces the complete four
 * with the same letter under Command. push() stores a message, completes the sequence or gives up
 * through flush(). What push() and flush() return is already entered in keys_, which decides
 * whether a later Control press may start a sequence.
 */
#include "core/clipboard_shortcut.h"

namespace kelto::core {

bool macClipboardShortcut::continues(const dcJSON& m) const {
  if (m.Type != "key") return false;
  // The number of held messages is the position in the sequence: after 17 down and 67 down only 67
  // up fits, so a repeated 67 down or an early 17 up breaks it.
  switch (held_.size()) {
    case 1:
      return m.Event == "down" && (m.VK == kC || m.VK == kV || m.VK == kX);
    case 2:
      return m.Event == "up" && m.VK == held_.back().VK;
    case 3:
      return m.Event == "up" && m.VK == kControl;
    default:
      return false;
  }
}

std::vector<dcJSON> macClipboardShortcut::push(const dcJSON& m) {
  if (!held_.empty()) {
    if (continues(m)) {
      held_.push_back(m);
      if (held_.size() < 4) return {};
      const std::int64_t letter = held_[1].VK;
      held_.clear();
      std::vector<dcJSON> out;
      out.reserve(5);
      // Control is marked when an earlier press went through, as with a repeated one: the first 17
      // down is flushed and the second held. It is released first so that Command does not combine
      // with it.
      if (marked(kControl)) out.push_back(keyMessage("up", kControl));
      out.push_back(keyMessage("down", kCommand));
      out.push_back(keyMessage("down", letter));
      out.push_back(keyMessage("up", letter));
      out.push_back(keyMessage("up", kCommand));
      remember(out);
      return out;
    }
    std::vector<dcJSON> out = flush();
    // held_ is empty after the flush, so this call goes no deeper; it may hold m back as the start
    // of a new sequence.
    std::vector<dcJSON> rest = push(m);
    out.insert(out.end(), std::make_move_iterator(rest.begin()),
               std::make_move_iterator(rest.end()));
    return out;
  }
  if (m.Type == "key" && m.Event == "down" && m.VK == kControl && isolatedControl()) {
    held_.push_back(m);
    return {};
  }
  std::vector<dcJSON> out{m};
  remember(out);
  return out;
}

void macClipboardShortcut::remember(const std::vector<dcJSON>& messages) {
  for (const auto& m : messages) {
    if (m.Type != "key") continue;
    if (!keys_) keys_.emplace();
    if (m.Event == "down") {
      keys_->insert(m.VK);
    } else if (m.Event == "up") {
      keys_->erase(m.VK);
    }
  }
}

std::vector<dcJSON> macClipboardShortcut::flush() {
  std::vector<dcJSON> out = std::move(held_);
  held_.clear();
  remember(out);
  return out;
}

bool macClipboardShortcut::isolatedControl() const {
  if (!keys_) return true;
  for (auto vk : *keys_) {
    if (vk != kControl) return false;
  }
  return true;
}

}  // namespace kelto::core
