// Files on macOS: the modification time in st_mtimespec, and the no-replace rename:
// renameatx_np with RENAME_EXCL.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "base/file.h"

namespace kelto {

struct timespec modificationTime(const struct stat& st) {
  return st.st_mtimespec;
}

namespace file_platform {

int renameExclusive(int dirFd, const char* from, const char* to) {
  if (::renameatx_np(dirFd, from, dirFd, to, RENAME_EXCL) == 0) return 0;
  // ENOTSUP already means a file system that cannot do it; EINVAL is taken the same way.
  return errno == EINVAL ? ENOTSUP : errno;
}

}  // namespace file_platform

}  // namespace kelto
