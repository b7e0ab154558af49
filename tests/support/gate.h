// A gate a test thread waits at until another opens it. Opening twice is harmless, so either of
// two paths may open it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kelto::testing {

class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace kelto::testing
