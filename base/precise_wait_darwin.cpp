// Precise waits on macOS: timer coalescing follows the thread's quality of service, and a
// user-interactive thread's timers get the least leeway.
#include <pthread.h>
#include <sys/qos.h>
#include <time.h>

#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/precise_wait.h"

namespace kelto {

Status preferPreciseWakeups() {
  if (const int rc = ::pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0); rc != 0) {
    return errnoError("pthread_set_qos_class_self_np", rc);
  }
  return {};
}

// No absolute sleep on macOS: the time left, again after a signal.
void sleepUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec d{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::nanosleep(&d, nullptr) == 0) return;
  }
}

}  // namespace kelto
