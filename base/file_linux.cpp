// The no-replace rename on Linux: renameat2 with RENAME_NOREPLACE.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "base/file.h"

namespace kelto::file_platform {

int renameExclusive(int dirFd, const char* from, const char* to) {
  if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL: a file system that does not know the flag; ENOSYS: a kernel without renameat2.
  return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
}

}  // namespace kelto::file_platform
