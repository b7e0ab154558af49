#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelto {

int renameNoReplace(int dirFd, const char* from, const char* to) {
  const int err = file_platform::renameExclusive(dirFd, from, to);
  if (err != ENOTSUP) return err;
  // A second name made with link() is refused when `to` exists; the first name then goes. Once
  // the link is made the entry has its new name, so a first name that cannot go is no failure
  // of the rename: it stays behind as a second name of the same file.
  if (::linkat(dirFd, from, dirFd, to, 0) == 0) {
    static_cast<void>(::unlinkat(dirFd, from, 0));
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return errno;
  // A file system without hard links (FAT, exFAT): the name is checked just before a plain
  // rename, which leaves only that short gap to a process that takes the name meanwhile.
  struct stat st {};
  if (::fstatat(dirFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dirFd, from, dirFd, to) == 0 ? 0 : errno;
}

}  // namespace kelto
