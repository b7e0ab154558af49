// A thread that runs one operation at a fixed interval until it is stopped; stopping joins it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/select.h"

namespace kelto::rtc {

class IntervalLoop {
 public:
  IntervalLoop() = default;
  IntervalLoop(const IntervalLoop&) = delete;
  IntervalLoop& operator=(const IntervalLoop&) = delete;
  ~IntervalLoop() { stop(); }

  // Starts the loop unless it runs already.
  void start(Clock& clock, std::chrono::nanoseconds period, std::function<void()> fn) {
    if (thread_.joinable()) return;
    ctx_ = Context::root();
    thread_ = std::thread([this, &clock, period, fn = std::move(fn)] {
      while (sleepFor(ctx_, clock, period))
        fn();
    });
  }
  void stop() {
    ctx_.cancel();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  Context ctx_ = Context::root();
  std::thread thread_;
};

}  // namespace kelto::rtc
