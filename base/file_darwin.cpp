// The no-replace rename on macOS: renameatx_np with RENAME_EXCL.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "base/file.h"

namespace kelto::file_platform {

int renameExclusive(int dirFd, const char* from, const char* to) {
  if (::renameatx_np(dirFd, from, dirFd, to, RENAME_EXCL) == 0) return 0;
  // ENOTSUP already means a file system that cannot do it; EINVAL is taken the same way.
  return errno == EINVAL ? ENOTSUP : errno;
}

}  // namespace kelto::file_platform
