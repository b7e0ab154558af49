/*
 * Opens a list of files at once and then hands out their bytes piece by piece from the kept
 * descriptors. Snapshot builds the new set in local variables and publishes it only when every
 * file has passed. Read then matches ids, revision and time, checks the offset and the file's
 * state, and moves that file's position on. The public methods take mu_, while resetLocked expects
 * it to be held. A successful Read renews the expiry shared by all files, and a file found changed
 * ends the whole snapshot.
 */
#include "cliptransfer/store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include "base/file.h"

namespace kelto::cliptransfer {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string lastElement(std::string_view cleaned) {
  const auto slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return std::string(cleaned);
  if (slash + 1 == cleaned.size()) return "/";
  return std::string(cleaned.substr(slash + 1));
}

// Reads exactly out.size() bytes at `offset`; false on an error or an early end of file.
bool readFullAt(int fd, std::span<char> out, std::int64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so each turn goes on from `done`.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool secureRandom(std::span<unsigned char> out) {
  // RAND_bytes takes its length as an int, which the cast below could not hold otherwise.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// ".." removes the element before it, is kept at the start of a relative path and is dropped at
// the root: "/a/../../b" gives "/b", "../a" stays as it is and "a/.." gives ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (!rooted && parts.empty()) return ".";
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

Store::Store(Clock& clock, RandomSource random) : clock_(clock), random_(std::move(random)) {}

Result<std::string> Store::opaqueID() {
  unsigned char bytes[16];
  if (!random_ || !random_(bytes)) return kFileUnavailable;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

// The caller must hold mu_. Methods that already have the lock call this and not Reset, which
// would lock the mutex a second time.
void Store::resetLocked() {
  files_.clear();
  manifest_ = Manifest{};
  expires_.reset();
}

void Store::Reset() {
  std::lock_guard lock(mu_);
  resetLocked();
}

void Store::Expire() {
  std::lock_guard lock(mu_);
  if (expires_ && clock_.now() >= *expires_) resetLocked();
}

Result<Manifest> Store::Snapshot(const std::vector<std::string>& paths, std::string_view revision) {
  std::lock_guard lock(mu_);
  if (revision.empty()) return kInvalidRequest;
  // An empty revision leaves the old snapshot in place, but from here on each failure leaves the
  // store empty.
  resetLocked();
  if (paths.empty()) return kUnsupportedFile;
  // The limit counts the paths as given, before duplicates are dropped.
  if (paths.size() > kMaxFiles) return kTooManyFiles;

  auto manifestID = opaqueID();
  if (!manifestID.ok()) return manifestID.error();

  std::map<std::string, openFile, std::less<>> opened;
  std::vector<File> list;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return kFileUnavailable;
    if (S_ISDIR(before.st_mode)) return kDirectoriesNotSupported;
    if (!S_ISREG(before.st_mode)) return kUnsupportedFile;

    std::string cleaned = cleanPath(path);
    if (!seen.insert(cleaned).second) continue;

    // O_NOFOLLOW refuses a link put here since lstat, and O_NONBLOCK keeps the open from hanging
    // on a pipe. The device and inode comparison below then ties the descriptor to the file that
    // lstat saw.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return kFileUnavailable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev ||
        st.st_ino != before.st_ino) {
      return kFileUnavailable;
    }
    auto fileID = opaqueID();
    if (!fileID.ok()) return fileID.error();

    openFile f;
    f.fd = std::move(fd);
    f.size = static_cast<std::int64_t>(st.st_size);
    f.mtime = modificationTime(st);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    list.push_back(File{*fileID, lastElement(cleaned), f.size, std::string(kMime)});
    opened.emplace(*fileID, std::move(f));
  }

  manifest_ = Manifest{std::move(*manifestID), std::string(revision), std::move(list)};
  files_ = std::move(opened);
  expires_ = clock_.now() + kLifetime;
  return manifest_;
}

Result<Chunk> Store::Read(std::string_view manifestID, std::string_view fileID,
                          std::string_view revision, std::int64_t offset, std::int64_t length) {
  std::lock_guard lock(mu_);
  if (offset < 0 || length < 1 || length > kMaxChunk) return kInvalidRequest;

  const bool exists = !manifest_.ID.empty();
  const bool timeOver = !expires_ || clock_.now() >= *expires_;
  if (!exists || manifest_.ID != manifestID || manifest_.Revision != revision || timeOver) {
    // A wrong manifest id alone leaves the snapshot usable; another revision or a passed expiry
    // drops it.
    if (exists && (manifest_.Revision != revision || timeOver)) resetLocked();
    return kChangedOrExpired;
  }

  auto it = files_.find(fileID);
  if (it == files_.end()) return kUnknownFile;
  openFile& f = it->second;
  // An offset equal to the size is allowed: an empty file is read at 0 and gives no bytes with eof
  // set.
  if (offset != f.next || offset > f.size) return kInvalidRequest;

  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0 || static_cast<std::int64_t>(st.st_size) != f.size ||
      !sameTime(modificationTime(st), f.mtime)) {
    resetLocked();
    return kFileUnavailable;
  }

  // For a file of 40000 bytes and a length of 16384, the reads return 16384, 16384 and 7232 bytes,
  // the last with eof set.
  const std::int64_t n = std::min(f.size - offset, length);
  Chunk chunk;
  if (n > 0) {
    chunk.bytes.resize(static_cast<std::size_t>(n));
    if (!readFullAt(f.fd.get(), chunk.bytes, offset)) {
      resetLocked();
      return kFileUnavailable;
    }
  }
  f.next += n;
  expires_ = clock_.now() + kLifetime;
  chunk.eof = f.next >= f.size;
  return chunk;
}

}  // namespace kelto::cliptransfer
