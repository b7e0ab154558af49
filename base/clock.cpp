/*
 * Blocks and wakes threads for the program's timers. A Waker keeps a flag under its own mutex, and
 * the waits sleep on its condition variable until the flag is set, clearing it as they wake.
 * ScaledClock turns its deadlines into real ones and hands the wait to the system clock, while
 * ManualClock sleeps without real time until a wake-up or an advance.
 */
#include "base/clock.h"

#include <algorithm>

namespace kelto {

void Waker::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

void SystemClock::waitUntil(Waker& waker, std::optional<TimePoint> deadline) {
  std::unique_lock lock(waker.mu_);
  if (deadline) {
    waker.cv_.wait_until(lock, *deadline, [&] { return waker.woken_; });
  } else {
    waker.cv_.wait(lock, [&] { return waker.woken_; });
  }
  waker.woken_ = false;
}

ScaledClock::ScaledClock(double scale) : origin_(std::chrono::steady_clock::now()), scale_(scale) {}

TimePoint ScaledClock::now() const {
  const auto real = std::chrono::steady_clock::now() - origin_;
  return origin_ + std::chrono::duration_cast<Duration>(real * scale_);
}

void ScaledClock::waitUntil(Waker& waker, std::optional<TimePoint> deadline) {
  std::optional<TimePoint> real;
  if (deadline) {
    // Undoes the scaling of now(): at scale 10, a deadline 90 s after the origin is waited for 9
    // real seconds after it.
    real = origin_ + std::chrono::duration_cast<Duration>((*deadline - origin_) / scale_);
  }
  systemClock().waitUntil(waker, real);
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::waitUntil(Waker& waker, std::optional<TimePoint> deadline) {
  {
    // Checking the time and joining the list under one lock means an advance is either seen here
    // or finds this waker.
    std::lock_guard lock(mu_);
    if (deadline && now_ >= *deadline) return;
    sleepers_.push_back(&waker);
  }
  sleepersChanged_.notify_all();
  {
    // mu_ must be free during the sleep, because advance needs it to wake anyone.
    std::unique_lock lock(waker.mu_);
    waker.cv_.wait(lock, [&] { return waker.woken_; });
    waker.woken_ = false;
  }
  std::lock_guard lock(mu_);
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &waker));
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  for (Waker* w : sleepers_)
    w->wake();
}

void ManualClock::awaitSleepers(std::size_t n) {
  std::unique_lock lock(mu_);
  sleepersChanged_.wait(lock, [&] { return sleepers_.size() >= n; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace kelto
