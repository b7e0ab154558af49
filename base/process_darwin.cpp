// The running executable's path on macOS.
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"

namespace kelto {
namespace {

// The working directory at start, against which a relative executable path is resolved.
const std::string kStartDir = [] {
  std::vector<char> buf(4096);
  return ::getcwd(buf.data(), buf.size()) != nullptr ? std::string(buf.data()) : std::string();
}();

}  // namespace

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
