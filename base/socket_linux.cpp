// Sockets on Linux: the flags of socket() and accept4() make them close-on-exec (and
// non-blocking) atomically, and MSG_NOSIGNAL keeps each send from raising SIGPIPE.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/socket.h"

namespace kelto {
namespace {

int modeFlags(SocketMode mode) {
  return SOCK_CLOEXEC | (mode == SocketMode::kNonBlocking ? SOCK_NONBLOCK : 0);
}

}  // namespace

Result<UniqueFd> openSocket(int family, int type, SocketMode mode) {
  UniqueFd fd(::socket(family, type | modeFlags(mode), 0));
  if (!fd.valid()) return errnoError("socket", errno);
  return fd;
}

Result<UniqueFd> acceptSocket(int listener, SocketMode mode) {
  UniqueFd fd(::accept4(listener, nullptr, nullptr, modeFlags(mode)));
  if (!fd.valid()) return errnoError("accept", errno);
  return fd;
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t size, int flags) {
  return ::send(fd, data, size, flags | MSG_NOSIGNAL);
}

short peerClosedEvents() {
  return POLLHUP | POLLRDHUP | POLLERR | POLLNVAL;
}

}  // namespace kelto
