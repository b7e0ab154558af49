// A line sink that keeps every line, for tests of the host's output.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/ui_link.h"

namespace kelto::core::testing {

class RecordingSink final : public LineSink {
 public:
  bool writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fail_) return false;
    lines_.emplace_back(line);
    cv_.notify_all();
    return true;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Waits for a line of which `pred` approves, among lines after the first `from`.
  template <class Pred>
  std::string waitFor(Pred pred, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait(lock, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool fail_ = false;
};

// The "kind" and "text" of an event line.
inline std::pair<std::string, std::string> eventOf(const std::string& line) {
  auto doc = json::parse(line);
  if (!doc || !doc->is_object() || doc->value("type", "") != "event") return {};
  return {doc->value("kind", ""), doc->value("text", "")};
}

}  // namespace kelto::core::testing
