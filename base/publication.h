// Hands a changing state to a hook outside its owner's lock, in order. One caller publishes at
// a time; a change made meanwhile is published by that caller when its call returns, so the
// hook sees the changes in the order they were made and always ends with the latest (changes
// that come while a call runs may be merged into one).
#pragma once

#include <cstdint>
#include <mutex>

namespace kelto {

class Publication {
 public:
  // After a change, with the owner's lock held by `lock`: `snapshot()` runs under the lock and
  // returns the call to make; that call runs with the lock released.
  template <class Snapshot>
  void changed(std::unique_lock<std::mutex>& lock, Snapshot snapshot) {
    ++wanted_;
    if (busy_) return;
    busy_ = true;
    while (published_ != wanted_) {
      published_ = wanted_;
      auto call = snapshot();
      lock.unlock();
      call();
      lock.lock();
    }
    busy_ = false;
  }

 private:
  std::uint64_t wanted_ = 0;     // guarded by the owner's lock
  std::uint64_t published_ = 0;  // guarded by the owner's lock
  bool busy_ = false;            // guarded by the owner's lock
};

}  // namespace kelto
