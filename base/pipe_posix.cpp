// Pipes where there is no pipe2 or eventfd (macOS): a plain pipe whose ends are marked
// close-on-exec as soon as it exists, and a wake-up made of a non-blocking pipe (readable while
// a byte waits in it).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/pipe.h"

namespace kelto {

Result<Pipe> makePipe(PipeMode mode) {
  int fds[2];
  if (::pipe(fds) != 0) return errnoError("pipe", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const UniqueFd* end : {&p.read, &p.write}) {
    if (!setCloseOnExec(end->get()) ||
        (mode == PipeMode::kNonBlocking && !setNonBlocking(end->get()))) {
      return errnoError("pipe: fcntl", errno);
    }
  }
  return p;
}

Result<WakeFd> WakeFd::create() {
  auto p = makePipe(PipeMode::kNonBlocking);
  if (!p) return p.error();
  return WakeFd(std::move(p->read), std::move(p->write));
}

bool WakeFd::notify() const {
  const char one = 1;
  for (;;) {
    if (::write(signal_.get(), &one, 1) == 1) return true;
    if (errno == EINTR) continue;
    // EAGAIN: the pipe is full, so it is readable already.
    return errno == EAGAIN;
  }
}

bool WakeFd::drain() const {
  std::array<char, 256> bytes;
  for (;;) {
    const ssize_t n = ::read(wait_.get(), bytes.data(), bytes.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: the pipe is empty. An end of file cannot happen while signal_ is open.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace kelto
