// Precise waits on Linux: the thread's timer slack.
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/precise_wait.h"

namespace kelto {

Status preferPreciseWakeups() {
  if (::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) != 0) {
    return errnoError("prctl PR_SET_TIMERSLACK", errno);
  }
  return {};
}

// The steady clock is CLOCK_MONOTONIC: the deadline is given to the kernel as it is.
void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  timespec at{};
  at.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  at.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace kelto
