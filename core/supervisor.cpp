#include "core/supervisor.h"

#include "base/select.h"

namespace kelto::core {

void sessionSupervisor::run() {
  Select(host_.clock).onCancel(host_.ctx, [] {}).wait();
}

}  // namespace kelto::core
