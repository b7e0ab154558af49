// ".env" files: any content loads without crashing or hanging, sets only variables that were
// unset, and lines it cannot read are skipped.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "config/dotenv.h"

extern char** environ;

namespace {

std::set<std::string> names() {
  std::set<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    out.emplace(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> before = names();
  static const std::string kept = [] {
    ::setenv("KELTO_FUZZ_SET", "kept", 1);
    return std::string("kept");
  }();

  const int fd = ::memfd_create("dotenv", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  kelto::config::LoadDotEnv("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);

  // A variable that already holds a value is never replaced.
  const char* v = std::getenv("KELTO_FUZZ_SET");
  if (v == nullptr || kept != v) std::abort();

  // Forget what this input set, so that every input starts from the same environment.
  for (const auto& name : names()) {
    if (before.count(name) == 0 && name != "KELTO_FUZZ_SET") ::unsetenv(name.c_str());
  }
  return 0;
}
