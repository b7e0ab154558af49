// Owns the threads of a group of tasks: each is joined when the group ends, and the owner can
// wait for all of them with a time limit.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace kelto {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task: callers make sure their tasks end (cancel their contexts) first.
  ~TaskGroup() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  void spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    threads_.emplace_back([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mu_);
      --running_;
      done_.notify_all();
    });
  }

  // True when every task has ended within `timeout` (real time).
  bool waitFor(Duration timeout) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace kelto
