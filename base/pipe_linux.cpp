// Pipes on Linux: pipe2 makes both ends close-on-exec atomically, and a wake-up is one eventfd
// (a counter that polls readable while it is not zero).
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/pipe.h"

namespace kelto {

Result<Pipe> makePipe(PipeMode mode) {
  int fds[2];
  const int flags = O_CLOEXEC | (mode == PipeMode::kNonBlocking ? O_NONBLOCK : 0);
  if (::pipe2(fds, flags) != 0) return errnoError("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<WakeFd> WakeFd::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return errnoError("eventfd", errno);
  return WakeFd(std::move(fd), UniqueFd());
}

bool WakeFd::notify() const {
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(wait_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno == EINTR) continue;
    // EAGAIN: the counter is full, so it is readable already.
    return errno == EAGAIN;
  }
}

bool WakeFd::drain() const {
  std::uint64_t count = 0;
  for (;;) {
    if (::read(wait_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      return true;
    }
    if (errno == EINTR) continue;
    // EAGAIN: nothing was notified since the last drain.
    return errno == EAGAIN;
  }
}

}  // namespace kelto
