// The life of kelto-desk-core from the host's creation to the orderly stop.
#pragma once

#include <functional>

#include "base/clock.h"
#include "core/host.h"

namespace kelto::core {

struct appOptions {
  int inputFd = 0;
  LineSink* out = nullptr;
  Clock* clock = &systemClock();
  // How long the stop waits for the session supervisor and the other tasks.
  Duration stopGrace = std::chrono::seconds(5);
};

// Runs the host until the root context is cancelled (by "shutdown", the end of the input or a
// failed write), then stops in order. Returns true when every task ended within the grace
// period; false means some are still running and the caller must end the process at once.
bool runDesktopCore(const appOptions& options);

}  // namespace kelto::core
