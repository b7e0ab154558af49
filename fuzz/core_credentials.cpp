// The device credential file as the device agent reads it (a file the user, or anything running
// as the user, can edit), and an executable's file name as the brand token is read from it.
// The input is the file's bytes; its first line (at most 255 bytes, as a file name is) is
// also taken as the executable's name.
//
// Nothing crashes or hangs, and: the file read from disk means what its text means; a
// credential read is written back as text that reads the same; a token from a name is valid,
// lower case, and names a credential file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "core/brand.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace kelto;
using kelto::core::deviceCred;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "core_credentials: %s\n", what);
  std::abort();
}

// A private folder for the file, removed at exit.
class Folder {
 public:
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kelto-fuzz-cred-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    dir_ = pattern;
  }
  ~Folder() {
    ::unlink(file().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file() const { return dir_ + "/credential.json"; }

 private:
  std::string dir_;
};

bool same(const std::optional<deviceCred>& a, const std::optional<deviceCred>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->id == b->id && a->key == b->key);
}

void checkName(std::string_view text) {
  const std::string_view name = text.substr(0, std::min(text.find('\n'), std::size_t{255}));
  const std::string token = core::brandTokenFromExeName("/Applications/" + std::string(name));
  if (token.empty()) return;
  if (!core::isValidToken(token)) fail("a token from a name is not valid");
  for (char c : token) {
    if (c >= 'A' && c <= 'Z') fail("a token from a name is not lower case");
  }
  if (core::desktopDeviceCredentialPath("/home/u/.config", "https://panel.example/", token)
          .empty()) {
    fail("a valid token names no credential file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  const std::string_view text = fuzz::asText(data, size);
  checkName(text);
  if (size > 128 * 1024) return 0;

  const std::string path = folder.file();
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) fail("cannot write the credential file");
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n <= 0) fail("cannot write the credential file");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  const auto fromFile = core::readDeviceCred(path);
  const auto fromText = core::parseDeviceCred(text);
  if (!same(fromFile, size > 64 * 1024 ? std::nullopt : fromText)) {
    fail("the file on disk means something else than its text");
  }
  if (!fromText) return 0;
  if (fromText->id <= 0 || fromText->key.empty()) fail("a credential without id or key");
  const std::string written = core::encodeDeviceCred(*fromText);
  if (written.empty() || written.back() != '\n') fail("a written credential lacks its line feed");
  if (!same(core::parseDeviceCred(written), fromText)) fail("a written credential reads otherwise");
  return 0;
}
