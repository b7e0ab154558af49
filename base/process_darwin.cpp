// Child processes on macOS: a spawn that closes every descriptor but the standard ones
// (POSIX_SPAWN_CLOEXEC_DEFAULT), and the running executable's path.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/errno_error.h"
#include "base/process.h"
#include "base/process_platform.h"

namespace kelto {
namespace {

// The working directory at start, against which a relative executable path is resolved.
const std::string kStartDir = [] {
  std::vector<char> buf(4096);
  return ::getcwd(buf.data(), buf.size()) != nullptr ? std::string(buf.data()) : std::string();
}();

}  // namespace

namespace process_platform {

Status closeOtherDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes) {
  // With POSIX_SPAWN_CLOEXEC_DEFAULT the child keeps only the descriptors that file actions
  // name, so a standard stream it inherits as it is must be named too.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) continue;  // not open here: the child has none either
    if (const int rc = ::posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) {
      return errnoError("posix_spawn_file_actions_addinherit_np", rc);
    }
  }
  short flags = 0;
  if (const int rc = ::posix_spawnattr_getflags(attributes, &flags); rc != 0) {
    return errnoError("posix_spawnattr_getflags", rc);
  }
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (const int rc = ::posix_spawnattr_setflags(attributes, flags); rc != 0) {
    return errnoError("posix_spawnattr_setflags", rc);
  }
  return {};
}

}  // namespace process_platform

Result<std::string> executablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return makeError("executable path unknown");
  std::string path(buf.data());
  if (!path.empty() && path.front() != '/') {
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    if (kStartDir.empty()) return makeError("executable path unknown");
    path = kStartDir + "/" + path;
  }
  return path;
}

}  // namespace kelto
