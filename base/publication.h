// Hands every change of an owner's state to a hook outside the owner's lock: no change is lost
// or merged, and the hook sees them in the order they were made, one call at a time.
//
// A change's call is made (`snapshot()`) and queued under the owner's lock. The caller that
// finds nobody publishing runs the queue in order, releasing the lock around each call, until
// it is empty; every other caller waits, with the lock released, until its own call has run.
// So when `changed` returns, that change has been published, and something the caller does next
// (another event) follows it. A change made by the hook itself, on the publishing thread, is
// queued and runs after the hook returns (that caller cannot wait for itself).
//
// Bound: since every caller but the publisher waits for its own call, the queue holds at most
// one call per thread waiting in `changed`, plus the calls the hook queues itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kelto {

class Publication {
 public:
  // After a change, with the owner's lock held by `lock`: `snapshot()` runs at once under the
  // lock and returns the call to make; that call runs with the lock released. `lock` is held
  // again when this returns.
  template <class Snapshot>
  void changed(std::unique_lock<std::mutex>& lock, Snapshot snapshot) {
    queue_.emplace_back(snapshot());
    const std::uint64_t ticket = ++queued_;
    if (publishing_) {
      if (publisher_ == std::this_thread::get_id()) return;
      published_cv_.wait(lock, [&] { return published_ >= ticket; });
      return;
    }
    publishing_ = true;
    publisher_ = std::this_thread::get_id();
    while (!queue_.empty()) {
      std::function<void()> call = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      call();
      lock.lock();
      ++published_;
      published_cv_.notify_all();
    }
    publishing_ = false;
    publisher_ = {};
  }

 private:
  // All guarded by the owner's lock.
  std::deque<std::function<void()>> queue_;
  std::uint64_t queued_ = 0;     // calls ever queued; a call's ticket is its number
  std::uint64_t published_ = 0;  // calls that have run
  bool publishing_ = false;
  std::thread::id publisher_;
  std::condition_variable published_cv_;
};

}  // namespace kelto
