/*
 * Sends the host's lines to the UI shell and guards the state, capture controls and device agent
 * behind separate locks. Events are encoded first, then written one at a time under writeMu, and a
 * failed write cancels the root context. Getters return copies, so callers use them with no lock
 * held. Changes through updateState or clearApproval reach the shell only with a later stateEvent.
 */
#include "core/host.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fd.h"
#include "base/socket.h"
#include "core/build_config.h"

namespace kelto::core {

bool FdLineSink::writeLine(std::string_view line) {
  buf_.assign(line);
  buf_ += '\n';
  if (inputFd_ < 0) return writeAll(fd_, buf_);
  return writeWatchingInput(buf_);
}

bool FdLineSink::writeWatchingInput(std::string_view data) {
  const short inputEnded = peerClosedEvents();
  while (!data.empty()) {
    // poll reports POLLHUP even when it is not requested, so it is masked out here but still
    // counts when revents is tested.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {inputFd_, static_cast<short>(inputEnded & ~POLLHUP), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents == 0) {
      // Nobody reads our output, and the other side has closed our input: it is gone for us.
      if ((fds[1].revents & inputEnded) != 0) return false;
      continue;
    }
    // Never block inside the write: a socket takes what fits, a pipe that polled writable
    // takes PIPE_BUF bytes at once.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      // With a PIPE_BUF of 512, 1200 bytes go out as 512, 512 and 176 when each write completes.
      n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

desktopHost::desktopHost(Context rootCtx, LineSink& sink, Clock& c)
    : ctx(std::move(rootCtx)), clock(c), out(sink) {
  state.protocol = 1;
  state.version = kVersion;
  state.status = "Inicializando...";
  state.server = "Conectando...";
}

void desktopHost::write(std::string_view line) {
  bool ok = false;
  {
    std::lock_guard lock(writeMu);
    // An empty line never reaches the sink and counts as a failure, so it cancels the root context
    // too.
    ok = !line.empty() && out.writeLine(line);
  }
  if (!ok) cancel();
}

void desktopHost::event(std::string_view kind, std::string_view text) {
  write(encodeEvent(kind, text));
}

ipcSnapshot desktopHost::snapshot() const {
  ipcSnapshot s;
  {
    std::lock_guard lock(mu);
    s = state;
  }
  // These two come from atomics and replace whatever the copied state held.
  s.autoApprove = effectiveAutoApprove();
  s.sessionActive = active.load();
  return s;
}

void desktopHost::stateEvent() {
  // The snapshot travels as text inside the event, so the reader has to parse JSON twice.
  event("state", encodeSnapshot(snapshot()));
}

void desktopHost::status(std::string_view text) {
  {
    std::lock_guard lock(mu);
    state.status = text;
  }
  stateEvent();
  event("status", text);
}

void desktopHost::clearApproval() {
  std::lock_guard lock(mu);
  state.approvalPending = false;
  state.approval.clear();
}

// The callback runs with mu held, so calling snapshot, status or clearApproval from it would
// deadlock.
void desktopHost::updateState(const std::function<void(ipcSnapshot&)>& change) {
  std::lock_guard lock(mu);
  change(state);
}

std::vector<nativeMonitor> desktopHost::captureMonitors() const {
  std::lock_guard lock(captureMu);
  return monitors;
}

// A copy fetched before removeCaptureSelect can still be called after it.
std::function<Status(std::int64_t)> desktopHost::captureSelector() const {
  std::lock_guard lock(captureMu);
  return captureSelect;
}

void desktopHost::installCapture(std::vector<nativeMonitor> list,
                                 std::function<Status(std::int64_t)> select) {
  std::lock_guard lock(captureMu);
  monitors = std::move(list);
  captureSelect = std::move(select);
}

void desktopHost::removeCaptureSelect() {
  std::lock_guard lock(captureMu);
  captureSelect = nullptr;
}

void desktopHost::clearMonitors() {
  std::lock_guard lock(captureMu);
  monitors.clear();
}

std::shared_ptr<deviceAgentApi> desktopHost::currentAgent() const {
  std::lock_guard lock(agentMu);
  return agent;
}

void desktopHost::setCurrentAgent(std::shared_ptr<deviceAgentApi> a) {
  std::lock_guard lock(agentMu);
  agent = std::move(a);
}

}  // namespace kelto::core
