// Time as a dependency: algorithms and loops take a Clock, so that tests can run 90-second
// behaviours in milliseconds with a ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace kelto {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// A wake-up flag one waiting thread sleeps on. Any thread may wake it; a wake-up that happens
// before the wait is not lost.
class Waker {
 public:
  void wake();

 private:
  friend class SystemClock;
  friend class ManualClock;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks until `waker` is woken or the clock reaches `deadline` (none: no deadline), then
  // clears the wake-up. May return early; callers check their conditions again.
  virtual void waitUntil(Waker& waker, std::optional<TimePoint> deadline) = 0;
};

// The steady system clock.
Clock& systemClock();

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(Waker& waker, std::optional<TimePoint> deadline) override;
};

// The system clock running `scale` times faster, so that a whole program's timers can be
// shortened for a test of the real binary.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double scale);
  TimePoint now() const override;
  void waitUntil(Waker& waker, std::optional<TimePoint> deadline) override;

 private:
  TimePoint origin_;
  double scale_;
};

// A clock that moves only when a test advances it. Every thread waiting on it is woken at each
// advance and sees the new time.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  void waitUntil(Waker& waker, std::optional<TimePoint> deadline) override;

  void advance(Duration d);
  // Blocks until at least `n` threads are waiting on this clock (so that a test advances time
  // only once the code under test has armed its timers).
  void awaitSleepers(std::size_t n);
  std::size_t sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable sleepersChanged_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<Waker*> sleepers_;
};

// Wall-clock time read on a steady Clock: the wall-clock time when it was made, advanced by the
// clock since. Stamps that are later compared with each other (the NTP time of a sender report
// and the time its receiver report comes back) must all be read on one such clock: a step of
// the system's wall clock never moves it, and it follows a test's ManualClock. Copies read the
// same time.
class SteadyWallClock {
 public:
  explicit SteadyWallClock(const Clock& clock, std::chrono::system_clock::time_point anchor =
                                                   std::chrono::system_clock::now())
      : clock_(&clock), steady_(clock.now()), wall_(anchor) {}
  std::chrono::system_clock::time_point at(TimePoint t) const {
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steady_);
  }
  std::chrono::system_clock::time_point now() const { return at(clock_->now()); }

 private:
  const Clock* clock_;
  TimePoint steady_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace kelto
