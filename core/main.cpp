// kelto-desk-core: started by the UI shell, talks JSON lines on standard input and output.
#include <glib.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "base/env.h"
#include "core/app.h"
#include "core/startup_env.h"

int main() {
  // Standard output carries the UI protocol only: GLib (and libnice through it) would print its
  // debug and info messages there when G_MESSAGES_DEBUG asks for them. Set before any thread.
  g_log_writer_default_set_use_stderr(TRUE);
  // A closed standard output must be an error to handle, not a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  kelto::core::prepareEnvironment();
  // Output to the UI shell; a shell that closes our input while not reading our output is gone.
  kelto::core::FdLineSink out(1, 0);
  kelto::core::appOptions options;
  options.out = &out;
  // Tests of the real binary run its timers faster (approval, reconnection, retries).
  const auto scale = kelto::envInt("TARVO_TEST_TIME_SCALE", 1);
  std::optional<kelto::ScaledClock> fast;
  if (scale > 1) {
    fast.emplace(static_cast<double>(scale));
    options.clock = &*fast;
  }
  if (!kelto::core::runDesktopCore(options)) {
    // Some task is stuck (for instance in a network call): end now, as the stop promised.
    std::_Exit(0);
  }
  return 0;
}
