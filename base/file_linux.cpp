// Files on Linux: the modification time in st_mtim, and the no-replace rename: renameat2 with
// RENAME_NOREPLACE.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "base/file.h"

namespace kelto {

struct timespec modificationTime(const struct stat& st) {
  return st.st_mtim;
}

namespace file_platform {

int renameExclusive(int dirFd, const char* from, const char* to) {
  if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL: a file system that does not know the flag; ENOSYS: a kernel without renameat2.
  return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
}

}  // namespace file_platform

}  // namespace kelto
