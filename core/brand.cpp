#include "core/brand.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>

#include "base/env.h"
#include "base/errno_error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"

namespace kelto::core {
namespace {

constexpr std::size_t kMinToken = 6;
constexpr std::size_t kMaxToken = 64;
// The credential file is a few dozen bytes; anything much larger is not ours.
constexpr off_t kMaxCredBytes = 64 * 1024;

bool tokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string validTokenOrEmpty(std::string_view raw) {
  const std::string_view token = utf8::trimSpace(raw);
  return isValidToken(token) ? std::string(token) : std::string();
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

bool isValidToken(std::string_view token) {
  if (token.size() < kMinToken || token.size() > kMaxToken) return false;
  for (const char c : token) {
    if (!tokenByte(c)) return false;
  }
  return true;
}

std::string brandTokenFromExeName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : name)
    c = utf8::asciiLower(c);
  // Only the last extension goes here; the pattern's tail takes the rest, so
  // "Support-Acme01.v2.exe" gives "acme01".
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);

  // The bounds 6 and 64 repeat kMinToken and kMaxToken and must change with them. The pattern is
  // anchored at the start, so a name with other text before the prefix carries no token.
  static const std::regex kName("^(suporte|support)[_-]([a-z0-9_-]{6,64})(?:$|[._-].*)");
  std::smatch m;
  if (!std::regex_search(name, m, kName)) return {};
  std::string token = m[2].str();
  // The group can take in separators at its ends: "support-acme01_" captures "acme01_", which
  // becomes "acme01".
  const std::size_t first = token.find_first_not_of("_-");
  if (first == std::string::npos) return {};
  token = token.substr(first, token.find_last_not_of("_-") - first + 1);
  // Stripping can leave too little: "support-__abcd" matches with six characters but leaves
  // "abcd", so the length is tested again.
  return isValidToken(token) ? token : std::string();
}

std::string brandTokenFromExeOrEnv() {
  // An invalid value counts as missing and the next source is tried. Values from the environment
  // keep their case while executable names are lowered, and "Acme01" and "acme01" lead to
  // different credential files.
  for (const char* name : {"TARVO_CLIENT_TOKEN", "TARVO_BRAND_TOKEN"}) {
    if (auto token = validTokenOrEmpty(envOr(name, "")); !token.empty()) return token;
  }
  const auto exe = executablePath();
  if (!exe) return {};
  return brandTokenFromExeName(*exe);
}

std::string desktopDeviceCredentialPath(std::string_view baseDir, std::string_view panelOrigin,
                                        std::string_view token) {
  std::string_view origin = utf8::trimSpace(panelOrigin);
  if (baseDir.empty() || origin.empty() || !isValidToken(token)) return {};
  while (!origin.empty() && origin.back() == '/')
    origin.remove_suffix(1);

  std::string material(origin);
  // A valid token has no line feed, so the last one marks where the origin ends. Without it, "p1"
  // with "abcdef" and "p" with "1abcdef" would share a file.
  material.push_back('\n');
  material.append(token);
  const std::string digest = sha256Hex(material);
  if (digest.empty()) return {};

  std::string path(baseDir);
  if (path.back() != '/') path.push_back('/');
  path += "Kelto-Tarvo/desktop-devices/";
  path += digest;
  path += ".json";
  return path;
}

std::optional<deviceCred> readDeviceCred(const std::string& path) {
  // Only a regular file of a sane size, and not through a link: something else in its place
  // (a link, a folder, a pipe that would block) reads as absent.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // fstat looks at the descriptor already opened, so the checks hold for the very file that is
  // read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCredBytes) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > kMaxCredBytes) return std::nullopt;  // grew meanwhile
  }
  return parseDeviceCred(text);
}

std::optional<deviceCred> parseDeviceCred(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  deviceCred cred;
  json::ObjectReader r(*doc);
  r.get("id", cred.id).get("key", cred.key);
  if (!r.ok() || cred.id <= 0) return std::nullopt;
  cred.key = utf8::trimmed(cred.key);
  if (cred.key.empty()) return std::nullopt;
  return cred;
}

std::string encodeDeviceCred(const deviceCred& cred) {
  std::string text;
  json::Writer(text)
      .beginObject()
      .field("id", cred.id)
      .field("key", utf8::trimSpace(cred.key))
      .endObject();
  text.push_back('\n');
  return text;
}

Status writeDeviceCred(const std::string& path, const deviceCred& cred) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return makeError("credential path has no folder");
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);

  const std::string text = encodeDeviceCred(cred);

  // "/d/x.json" gives "/d/.x.json.XXXXXX", whose end mkostemp fills in place. Staying in the same
  // folder keeps both names on one file system, which rename needs.
  std::string tmpName = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpName.data(), O_CLOEXEC));
  if (!fd.valid()) return errnoError("create temporary file", errno);
  TempFile tmp(tmpName);
  if (::fchmod(fd.get(), 0600) != 0) return errnoError("chmod", errno);
  if (!writeAll(fd.get(), text)) return errnoError("write", errno);
  // Synced before the rename, so that the final name is not given to contents still waiting to be
  // written.
  if (::fsync(fd.get()) != 0) return errnoError("fsync", errno);
  // release() gives up ownership first, so the descriptor is closed only once and the result of
  // close can be checked.
  if (::close(fd.release()) != 0) return errnoError("close", errno);
  if (::rename(tmpName.c_str(), path.c_str()) != 0) return errnoError("rename", errno);
  tmp.keep();

  // Make the rename itself durable; a failure here leaves a complete file either way.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) static_cast<void>(::fsync(dirFd.get()));
  return {};
}

}  // namespace kelto::core
