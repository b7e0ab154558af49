#include "xvfb_server.h"

#include <signal.h>

#include <chrono>

namespace kelto::input::testing {

std::optional<XvfbServer> XvfbServer::start(int width, int height) {
  ChildProcess::Options options;
  // -noreset: without it the server resets whenever its last client leaves, and a client that
  // connects during the reset (the next test's) is refused.
  options.argv = {
      "Xvfb",      "-displayfd", "3",
      "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-nolisten", "tcp",        "-noreset"};
  options.extraPipe = true;
  auto process = ChildProcess::start(options);
  if (!process) return std::nullopt;
  // Xvfb writes its display number once it accepts clients.
  const auto number = process->readExtraLine(std::chrono::seconds(20));
  if (!number || number->empty()) return std::nullopt;
  XvfbServer server(std::move(*process));
  server.name_ = ":" + *number;
  return server;
}

XvfbServer::~XvfbServer() {
  process_.kill(SIGTERM);
  process_.wait(std::chrono::seconds(5));
}

}  // namespace kelto::input::testing
