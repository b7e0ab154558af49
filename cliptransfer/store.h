// The clipboard file store: a snapshot of the files on the user's clipboard, opened at once and
// named by unguessable ids, which the viewer then pulls in chunks, strictly in order. One store
// belongs to each clipboard channel and holds at most one snapshot.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/result.h"

namespace kelto::cliptransfer {

// The error values; their texts are the codes the viewer receives.
inline const Error kInvalidRequest{"invalid_request"};
inline const Error kChangedOrExpired{"clipboard_changed_or_expired"};
inline const Error kUnknownFile{"unknown_file"};
inline const Error kDirectoriesNotSupported{"directories_not_supported"};
inline const Error kUnsupportedFile{"unsupported_file"};
inline const Error kFileUnavailable{"file_unavailable_or_changed"};
inline const Error kTooManyFiles{"too_many_files"};

inline constexpr std::size_t kMaxFiles = 32;
inline constexpr std::int64_t kMaxChunk = 16384;
inline constexpr Duration kLifetime = std::chrono::seconds(120);
inline constexpr std::string_view kMime = "application/octet-stream";

struct File {
  std::string ID;
  std::string Name;
  std::int64_t Size = 0;
  std::string Mime;
  bool operator==(const File&) const = default;
};

struct Manifest {
  std::string ID;
  std::string Revision;
  std::vector<File> Files;
};

struct Chunk {
  std::string bytes;
  bool eof = false;
};

// Fills the buffer with secure random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<unsigned char>)>;
// The system's cryptographically secure random source.
bool secureRandom(std::span<unsigned char> out);

class Store {
 public:
  explicit Store(Clock& clock = systemClock(), RandomSource random = secureRandom);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the current snapshot with the files at `paths` (duplicates removed).
  Result<Manifest> Snapshot(const std::vector<std::string>& paths, std::string_view revision);
  // The next chunk of one file; `offset` must be where the previous read of the file ended.
  Result<Chunk> Read(std::string_view manifestID, std::string_view fileID,
                     std::string_view revision, std::int64_t offset, std::int64_t length);
  // Drops the snapshot when its time is over.
  void Expire();
  void Reset();

 private:
  struct openFile {
    UniqueFd fd;
    std::int64_t size = 0;
    struct timespec mtime {};
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t next = 0;
  };

  void resetLocked();
  Result<std::string> opaqueID();

  std::mutex mu_;
  Manifest manifest_;
  std::map<std::string, openFile, std::less<>> files_;
  std::optional<TimePoint> expires_;
  Clock& clock_;
  RandomSource random_;
};

// The file-name rules for names that come from the viewer: no folders, no control or reserved
// characters, no reserved device names, at most 240 UTF-16 units.
bool ValidFileName(std::string_view name);

// `path` with "." and ".." elements and doubled separators removed, lexically.
std::string cleanPath(std::string_view path);

}  // namespace kelto::cliptransfer
