/*
 * Writes a whole buffer to a socket by looping over partial sends, polling for room when it is
 * full.
 */
#include "base/socket.h"

#include <poll.h>

#include <cerrno>

namespace kelto {

bool sendAll(int fd, std::string_view data, std::chrono::milliseconds wait) {
  while (!data.empty()) {
    const ssize_t n = sendNoSignal(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
      // Back to send; a later poll gets the full wait again.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) {
        errno = ETIMEDOUT;
        return false;
      }
      // Poll also returns on a socket error, which the next send then reports.
      continue;
    }
    // A send that took nothing of a non-empty buffer is not progress either.
    if (n == 0) errno = EIO;
    return false;
  }
  return true;
}

}  // namespace kelto
