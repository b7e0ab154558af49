// kelto-input: posts the technician's mouse, keyboard and text input on this desktop and lists
// its monitors, answering one JSON line on standard output for every line read on standard
// input.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "input/command_loop.h"
#include "input/platform_poster.h"

int main() {
  // A closed standard output is seen as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto poster = kelto::input::openPlatformPoster();
  if (!poster) {
    std::fprintf(stderr, "kelto-input: %s\n", poster.error().message.c_str());
    return 1;
  }
  kelto::input::CommandLoop loop(**poster);
  return kelto::input::runCommandLoop(STDIN_FILENO, STDOUT_FILENO, loop);
}
