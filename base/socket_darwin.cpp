// Sockets on macOS: socket() and accept() take no flags, so the descriptor is marked
// close-on-exec (and its blocking mode set) at once, and SO_NOSIGPIPE on the socket keeps its
// sends from raising SIGPIPE, as macOS has no MSG_NOSIGNAL. There is no POLLRDHUP.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/socket.h"

namespace kelto {
namespace {

// Close-on-exec, the blocking mode, and no SIGPIPE; `what` names the call for the error.
Result<UniqueFd> prepare(UniqueFd fd, SocketMode mode, const char* what) {
  if (!fd.valid()) return errnoError(what, errno);
  const int one = 1;
  if (!setCloseOnExec(fd.get()) || !setNonBlocking(fd.get(), mode == SocketMode::kNonBlocking) ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    return errnoError(std::string(what) + ": set-up", errno);
  }
  return fd;
}

}  // namespace

Result<UniqueFd> openSocket(int family, int type, SocketMode mode) {
  return prepare(UniqueFd(::socket(family, type, 0)), mode, "socket");
}

Result<UniqueFd> acceptSocket(int listener, SocketMode mode) {
  // An accepted socket takes the listener's O_NONBLOCK here; prepare() sets the mode asked for.
  return prepare(UniqueFd(::accept(listener, nullptr, nullptr)), mode, "accept");
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t size, int flags) {
  return ::send(fd, data, size, flags);
}

short peerClosedEvents() {
  return POLLHUP | POLLERR | POLLNVAL;
}

}  // namespace kelto
