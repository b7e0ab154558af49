// Precise waits on macOS: timer coalescing follows the thread's quality of service, and a
// user-interactive thread's timers get the least leeway.
#include <pthread.h>
#include <sys/qos.h>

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

}  // namespace kelto
