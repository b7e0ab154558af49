// Precise waits on Linux: the thread's timer slack.
#include <sys/prctl.h>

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

}  // namespace kelto
