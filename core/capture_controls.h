// The running session's capture controls as the dispatcher sees them: the monitor list
// ("capture.monitors") and the operation that selects one ("capture.select"). The session's
// capture supervisor installs and removes them; empty while no session captures.
//
// Locks: mu_ guards both; the operation is copied out and called after.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "core/native_monitor.h"

namespace kelto::core {

class captureControls {
 public:
  using selector = std::function<Status(std::int64_t)>;

  std::vector<nativeMonitor> monitors() const;
  // The select operation; null when there is none.
  selector select() const;

  void install(std::vector<nativeMonitor> monitors, selector select);
  void removeSelect();
  void clearMonitors();

 private:
  mutable std::mutex mu_;
  std::vector<nativeMonitor> monitors_;
  selector select_;
};

}  // namespace kelto::core
