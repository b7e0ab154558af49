/*
 * Pairs each message with the monitor and picture size read at that moment, and returns the sink's
 * status as it is.
 */
#include "core/input_router.h"

namespace kelto::core {

inputRouter::inputRouter(inputRouterDeps deps)
    : sink_(deps.sink), frames_(deps.frames), selectedMonitor_(std::move(deps.selectedMonitor)) {}

Status inputRouter::route(const dcJSON& m) const {
  const nativeMonitor monitor = selectedMonitor_();
  const frameSize size = frames_.inputDimensions(m);
  return sink_.nativeInput(size.width, size.height, m, monitor);
}

}  // namespace kelto::core
