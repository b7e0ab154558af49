// What a core running on this machine must call its system, worked out from uname(2) and
// independently of the product's own table: a Mac is "darwin" on "amd64" with its two
// permissions; any other system is its kernel's name in lower case ("linux") with the machine's
// architecture in Go's naming and no permission.
#pragma once

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace kelto::testing {

struct thisMachine {
  std::string os;
  std::string arch;
  std::string inputPermission;   // empty: none
  std::string screenPermission;  // empty: none
  std::string clientOS() const { return os + "/" + arch; }
};

inline thisMachine thisMachineIdentity() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  std::string os = u.sysname;
  std::transform(os.begin(), os.end(), os.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (os == "darwin") return {"darwin", "amd64", "accessibility", "screen-recording"};
  static const std::map<std::string, std::string> goArch = {
      {"x86_64", "amd64"},    {"aarch64", "arm64"},      {"arm64", "arm64"},
      {"i686", "386"},        {"i386", "386"},           {"armv7l", "arm"},
      {"s390x", "s390x"},     {"ppc64le", "ppc64le"},    {"riscv64", "riscv64"},
      {"mips64", "mips64le"}, {"loongarch64", "loong64"}};
  const auto it = goArch.find(u.machine);
  return {os, it == goArch.end() ? std::string(u.machine) : it->second, "", ""};
}

}  // namespace kelto::testing
