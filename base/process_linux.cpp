// Child processes on Linux: every other descriptor closed in the child by the spawn itself, and
// the running executable's path from /proc.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/process.h"
#include "base/process_platform.h"

namespace kelto {

namespace process_platform {

Status closeOtherDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  // Runs after the actions that place 0, 1 and 2, so only descriptors from 3 up go.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3); rc != 0) {
    return errnoError("posix_spawn_file_actions_addclosefrom_np", rc);
  }
  return {};
}

}  // namespace process_platform

Result<std::string> executablePath() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return errnoError("readlink /proc/self/exe", errno);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace kelto
