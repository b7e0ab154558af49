// File-system operations that the standard library lacks.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace kelto {

// When the file's data last changed, as `st` (from stat or fstat) tells it, to the nanosecond
// where the file system keeps it.
struct timespec modificationTime(const struct stat& st);

// Renames the entry `from` of the folder open as `dirFd` to `to` in the same folder, unless an
// entry named `to` exists (a symbolic link included): then nothing changes and the result is
// EEXIST. Returns 0 or an error number. Where the file system has no atomic no-replace rename, a
// hard link stands in for it; without hard links either, `to` is checked just before a plain
// rename.
int renameNoReplace(int dirFd, const char* from, const char* to);

namespace file_platform {

// The system's own no-replace rename (renameNoReplace's first attempt): 0, an error number, or
// ENOTSUP when the file system or the system cannot do it.
int renameExclusive(int dirFd, const char* from, const char* to);

}  // namespace file_platform

}  // namespace kelto
