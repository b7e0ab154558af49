// macClipboardShortcut: turns the viewer's Control+C, Control+V and Control+X into the Mac's
// Command versions on their way to kelto-input. A lone Control press is held back while such a
// sequence may be forming; the input bridge flushes it when nothing follows within 300 ms.
// The macOS build's `keyRewriter` (key_rewriter_darwin.cpp); built everywhere, so that its
// tests run on every system. Not thread-safe: the input bridge guards it with its input mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/dc_json.h"
#include "core/key_rewriter.h"

namespace kelto::core {

class macClipboardShortcut final : public keyRewriter {
 public:
  static constexpr std::int64_t kControl = 17;
  static constexpr std::int64_t kCommand = 91;
  static constexpr std::int64_t kC = 67;
  static constexpr std::int64_t kV = 86;
  static constexpr std::int64_t kX = 88;

  // The messages to send now: none, `m` itself, or a replacement sequence.
  std::vector<dcJSON> push(const dcJSON& m) override;
  // Marks the keys pressed by the "key" messages of `messages` as held, in order.
  void remember(const std::vector<dcJSON>& messages);
  // Gives up the held-back sequence: returns it for sending and remembers it.
  std::vector<dcJSON> flush() override;
  // True when no key other than Control is marked held.
  bool isolatedControl() const;
  // Forgets everything (after a failed send and at the end of a session).
  void reset() override {
    held_.clear();
    keys_.reset();
  }

  bool holding() const override { return !held_.empty(); }
  const std::vector<dcJSON>& heldBack() const { return held_; }
  bool marked(std::int64_t vk) const { return keys_ && keys_->contains(vk); }

 private:
  bool continues(const dcJSON& m) const;

  std::vector<dcJSON> held_;
  std::optional<std::set<std::int64_t>> keys_;
};

}  // namespace kelto::core
