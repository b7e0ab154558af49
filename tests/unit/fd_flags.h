// A descriptor's flags, as the tests of descriptors check them.
#pragma once

#include <fcntl.h>

namespace kelto {

inline bool closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

inline bool nonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0;
}

}  // namespace kelto
