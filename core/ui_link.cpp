/*
 * Lines leave through write, which serialises callers on writeMu_ and cancels the root context on
 * failure. A platform request registers a one-slot channel under a new id, sends its event, then
 * waits on that channel; deliverPlatformReply finds the channel by id from another thread.
 * Registration has to come before the event, or a fast reply would find no entry.
 */
#include "core/ui_link.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fd.h"
#include "base/select.h"
#include "base/socket.h"

namespace kelto::core {

bool FdLineSink::writeLine(std::string_view line) {
  // buf_ is reused between calls, so calls must not overlap; uiLink ensures this with writeMu_.
  buf_.assign(line);
  buf_ += '\n';
  if (inputFd_ < 0) return writeAll(fd_, buf_);
  return writeWatchingInput(buf_);
}

bool FdLineSink::writeWatchingInput(std::string_view data) {
  const short inputEnded = peerClosedEvents();
  while (!data.empty()) {
    // POLLHUP is left out of the request because poll reports it unasked; the test below uses the
    // full mask.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {inputFd_, static_cast<short>(inputEnded & ~POLLHUP), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Any event on the output takes precedence over a hang-up of the input, and an output error is
    // left for the write below to report.
    if (fds[0].revents == 0) {
      // Nobody reads our output, and the other side has closed our input: it is gone for us.
      if ((fds[1].revents & inputEnded) != 0) return false;
      continue;
    }
    // Never block inside the write: a socket takes what fits, a pipe that polled writable
    // takes PIPE_BUF bytes at once.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      // With a PIPE_BUF of 4096, a 10000-byte line goes out as 4096, 4096 and 1808 bytes, with a
      // poll before each.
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

uiLink::uiLink(Context root, LineSink& out, Clock& clock)
    : root_(std::move(root)), clock_(clock), out_(out) {}

void uiLink::write(std::string_view line) {
  bool ok = false;
  {
    std::lock_guard lock(writeMu_);
    ok = !line.empty() && out_.writeLine(line);
  }
  // Cancelled after writeMu_ is released, so code reacting to the cancellation can write without
  // deadlocking.
  if (!ok) root_.cancel();
}

void uiLink::event(std::string_view kind, std::string_view text) {
  write(encodeEvent(kind, text));
}

Result<std::string> uiLink::platform(const Context& caller, std::string_view method,
                                     const json::Object& params) {
  std::uint64_t id = 0;
  // One slot lets trySend store the reply before the wait below has begun.
  auto replies = std::make_shared<Chan<bridgeReply>>(1);
  {
    std::lock_guard lock(platformMu_);
    id = ++platformSeq_;
    platformWait_.emplace(id, replies);
  }
  // Removes the entry on every way out, so a reply arriving after a timeout gets "stale_request".
  struct Forget {
    uiLink& link;
    std::uint64_t id;
    ~Forget() { link.forget(id); }
  } forget{*this, id};

  std::string request;
  json::Writer(request)
      .beginObject()
      .field("id", id)
      .field("method", method)
      .field("params", params)
      .endObject();
  event("platform", request);

  // This initial value is the timeout result, which is why the deadline handler is empty.
  Result<std::string> result = makeError("platform_timeout");
  Select(clock_)
      .onReceive(*replies,
                 [&](bridgeReply reply) {
                   if (reply.OK) {
                     result = std::move(reply.Data);
                   } else {
                     result = makeError("platform_unavailable");
                   }
                 })
      .onDeadline(clock_.now() + platformTimeout_, [] {})
      .onCancel(caller, [&] { result = kCanceled; })
      .wait();
  return result;
}

void uiLink::forget(std::uint64_t id) {
  std::lock_guard lock(platformMu_);
  platformWait_.erase(id);
}

std::string uiLink::deliverPlatformReply(const bridgeReply& reply) {
  std::lock_guard lock(platformMu_);
  const auto it = platformWait_.find(reply.ID);
  if (it == platformWait_.end()) return "stale_request";
  return it->second->trySend(reply) ? "" : "already_answered";
}

}  // namespace kelto::core
