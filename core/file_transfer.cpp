#include "core/file_transfer.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "cliptransfer/store.h"
#include "core/clipboard_ops.h"
#include "core/ui_link.h"

namespace kelto::core {

namespace {

// Does no bounds check: the caller must make sure that four bytes exist from `at`. The bytes 01 02
// 00 00 give 513.
std::uint32_t readLE32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// pwrite may take just part of the data, so the rest is retried further on: if 4 of 10 bytes are
// written at offset 100, the other 6 go to 104.
bool writeAllAt(int fd, std::span<const std::byte> data, std::int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress without an error counts as failure, since retrying could loop forever.
    if (n == 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// A new private folder "kelto-clipboard-XXXXXX" under `root`.
std::optional<std::string> makeTempFolder(const std::string& root) {
  std::string base = root;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
  }
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  std::string tmpl = base + "/kelto-clipboard-XXXXXX";
  // mkdtemp replaces the X characters in place, so `tmpl` then holds the real folder name.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  ::chmod(tmpl.c_str(), 0700);
  return tmpl;
}

// An incoming file while it arrives: open under a hidden name in its folder until it is
// complete.
struct partFile {
  // The folder stays open so that the later rename or unlink acts in this same folder, even if its
  // path has changed meanwhile.
  UniqueFd dir;
  UniqueFd fd;
  std::string partName;
};

constexpr std::string_view kPartSuffix = ".kelto-part";
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kPartNameAttempts = 8;

// "." + the final name + "." + 8 random hexadecimal digits + ".kelto-part", the final name cut
// (at a character boundary) so that the whole fits in one name.
std::string partNameFor(std::string_view finalName) {
  // 255 less the leading dot, 9 bytes for the second dot and 8 digits, and 11 for the suffix
  // leaves 234 bytes of the final name.
  constexpr std::size_t room = kMaxNameBytes - 1 - 9 - kPartSuffix.size();
  std::size_t keep = std::min(finalName.size(), room);
  // Steps back while the first byte cut off is a UTF-8 continuation byte. If a three-byte
  // character starts at 233, `keep` goes from 234 to 233 and the whole character is dropped.
  while (keep > 0 && keep < finalName.size() &&
         (static_cast<unsigned char>(finalName[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
    // When no random bytes are available, the process id and a counter still vary the name; O_EXCL
    // in createPart catches clashes.
    r = static_cast<std::uint32_t>(::getpid()) * 2654435761u + counter.fetch_add(1);
  }
  std::array<char, 9> hex{};
  std::snprintf(hex.data(), hex.size(), "%08x", r);
  std::string out = ".";
  out.append(finalName.substr(0, keep)).append(".").append(hex.data()).append(kPartSuffix);
  return out;
}

// Opens `folder` (a link as the folder itself is refused unless `followLinks`) and creates a part
// file for `finalName` in it with mode 0600, unless that name is taken already by any entry, a
// link included.
std::optional<partFile> createPart(const std::string& folder, const std::string& finalName,
                                   bool followLinks) {
  if (finalName.empty()) return std::nullopt;
  partFile p;
  p.dir.reset(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (!p.dir.valid()) return std::nullopt;
  struct stat st {};
  // Any result other than "no such entry" refuses the name, a failed lookup included. This is an
  // early check; finish() makes the binding one with a rename that does not replace.
  if (::fstatat(p.dir.get(), finalName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return std::nullopt;
  for (int attempt = 0; attempt < kPartNameAttempts; ++attempt) {
    p.partName = partNameFor(finalName);
    p.fd.reset(::openat(p.dir.get(), p.partName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (p.fd.valid()) return p;
    // A clash of part names is worth another random name; other errors would simply repeat.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<fileOffer> decodeFileOffer(std::string_view data, std::uint32_t& id) {
  id = 0;
  auto doc = json::parse(data);
  if (!doc || !doc->is_object()) return makeError("invalid offer");
  std::uint64_t rawID = 0;
  {
    // The id is read by itself first, so that an error reply can name the offer even when another
    // field is bad: {"id":7,"size":"x"} fails but leaves `id` at 7. An id above 32 bits leaves it
    // at 0.
    json::ObjectReader r(*doc);
    r.get("id", rawID);
    if (r.ok() && rawID <= std::numeric_limits<std::uint32_t>::max())
      id = static_cast<std::uint32_t>(rawID);
  }
  fileOffer o;
  json::ObjectReader r(*doc);
  r.get("id", rawID)
      .get("name", o.name)
      .get("size", o.size)
      .get("mime", o.mime)
      .get("clipboard", o.clipboard)
      .get("clipboard_deferred", o.clipboardDeferred);
  if (!r.ok() || rawID > std::numeric_limits<std::uint32_t>::max())
    return makeError("invalid offer");
  o.id = static_cast<std::uint32_t>(rawID);
  return o;
}

fileTransfer::fileTransfer(controlChannel& channel, clipboardChannel& clipboard,
                           clipboardOperations ops, fileTransferOptions options)
    : channel_(channel),
      clipboard_(clipboard),
      ops_(std::move(ops)),
      tempRoot_(std::move(options.tempRoot)),
      startThread_(options.startThread ? std::move(options.startThread)
                                       : ThreadStarter(kelto::startThread)),
      disk_(options.disk ? std::move(options.disk) : diskBudget::shared()) {}

fileTransfer::~fileTransfer() {
  close();
  std::list<taskSlot> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    t.thread.join();
}

// partName tells the two stages apart: while it is set the file exists under its hidden name, and
// once it is cleared the file is at `path`.
void fileTransfer::deleteFile(receivedFile& f) {
  f.fd.reset();
  if (!f.partName.empty()) {
    // Not complete: only the hidden name exists.
    ::unlinkat(f.dir.get(), f.partName.c_str(), 0);
    f.partName.clear();
    // The private folder can be removed only once it is empty, hence after the unlink.
    if (f.temporary) ::rmdir(f.path.substr(0, f.path.rfind('/')).c_str());
  } else if (f.temporary) {
    removeFileAndFolder(f.path);
  } else {
    ::unlink(f.path.c_str());
  }
  f.dir.reset();
}

void fileTransfer::fileError(std::uint32_t id, std::string_view code) {
  channel_.replyObject("file.error", json::Object{{"code", code}, {"id", id}});
}

void fileTransfer::progress(std::uint32_t id, const std::string& name, std::int64_t size,
                            int percent) {
  channel_.ui().event("chat", json::encode(json::Object{{"file_dir", "recv"},
                                                        {"file_id", id},
                                                        {"file_name", name},
                                                        {"file_percent", percent},
                                                        {"file_size", size},
                                                        {"kind", "file_progress"},
                                                        {"mine", true}}));
}

void fileTransfer::offer(std::string_view data) {
  std::uint32_t id = 0;
  auto decoded = decodeFileOffer(data, id);
  if (!decoded.ok() || decoded->id == 0 || decoded->size < 0 || decoded->size > kMaxOfferSize ||
      !cliptransfer::ValidFileName(decoded->name)) {
    fileError(id, "invalid_offer");
    return;
  }
  fileOffer o = std::move(*decoded);
  std::optional<pendingOffer> added;
  std::list<taskSlot> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    // An id whose earlier offer still has its task (even cancelled) is a duplicate: the two
    // would share the id's transfer and the user would be asked twice.
    const bool duplicate = pending_.contains(o.id) || files_.contains(o.id);
    const bool room =
        pending_.size() + files_.size() < kMaxTransfers && tasks_.size() < kMaxTransfers;
    if (!duplicate && room && !closed_) {
      added = pendingOffer{channel_.context().child(), ++serials_};
      pending_.emplace(o.id, *added);
    }
  }
  for (auto& t : finished)
    t.thread.join();
  if (!added || clipboard_.hasReceived(o.id)) {
    if (added) {
      std::lock_guard lock(mu_);
      pending_.erase(o.id);
    }
    fileError(o.id, "duplicate_or_too_many_files");
    return;
  }
  spawnOfferTask(std::move(o), added->ctx, added->serial);
}

void fileTransfer::spawnOfferTask(fileOffer o, Context ctx, std::uint64_t serial) {
  const std::uint32_t id = o.id;
  Status started;
  {
    std::lock_guard lock(mu_);
    taskSlot& slot = tasks_.emplace_back();
    // The new thread waits for mu_ before it marks its slot done, so `slot.thread` is set by
    // then.
    auto thread = startThread_([this, &slot, o = std::move(o), ctx, serial] {
      offerTask(o, ctx, serial);
      std::lock_guard done(mu_);
      if (auto it = pending_.find(o.id); it != pending_.end() && it->second.serial == serial)
        pending_.erase(it);
      slot.done = true;
      tasksDone_.notify_all();
    });
    if (thread.ok()) {
      slot.thread = std::move(*thread);
    } else {
      tasks_.pop_back();
      if (auto it = pending_.find(id); it != pending_.end() && it->second.serial == serial)
        pending_.erase(it);
      started = thread.error();
    }
  }
  // No thread for this offer: the core has no room for another transfer now.
  if (!started.ok()) fileError(id, "duplicate_or_too_many_files");
}

void fileTransfer::endOffer(std::uint32_t id, std::uint64_t serial, std::string_view code) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.serial != serial || it->second.cancelled) return;
    pending_.erase(it);
  }
  clipboard_.discard(id);
  fileError(id, code);
}

void fileTransfer::offerTask(const fileOffer& o, const Context& ctx, std::uint64_t serial) {
  std::string path;
  std::string revision;
  bool temporary = false;
  std::optional<partFile> part;
  std::optional<diskReservation> reserved;
  if (ctx.cancelled()) return;  // cancelled before its task started: the user is not asked
  const auto reserve = [&](const std::string& folder) {
    auto r = disk_->reserve(folder, static_cast<std::uint64_t>(o.size));
    if (r.ok()) reserved.emplace(std::move(*r));
    return r.ok();
  };
  if (o.clipboard) {
    // Read with the offer's own context: a cancelled offer does not wait for the UI shell.
    revision = std::to_string(clipboardOps(channel_.ui(), ctx).revision());
    if (ctx.cancelled()) return;
    if (auto folder = makeTempFolder(tempRoot_)) {
      path = *folder + "/" + o.name;
      temporary = true;
      if (!reserve(*folder) || !(part = createPart(*folder, o.name, false))) {
        ::rmdir(folder->c_str());
        endOffer(o.id, serial, "cannot_create_file");
        return;
      }
    }
  }
  if (!temporary) {
    auto answer = channel_.ui().platform(ctx, "files.offer",
                                         json::Object{{"clipboard", o.clipboard},
                                                      {"id", o.id},
                                                      {"mime", o.mime},
                                                      {"name", o.name},
                                                      {"size", o.size}});
    bool accept = false;
    if (answer.ok()) {
      if (auto doc = json::parse(*answer); doc && doc->is_object()) {
        json::ObjectReader r(*doc);
        r.get("accept", accept).get("path", path);
        if (!r.ok()) accept = false;
      }
    }
    if (!accept || path.empty() || path.front() != '/') {
      endOffer(o.id, serial, "declined");
      return;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (!reserve(folder) || !(part = createPart(folder, path.substr(slash + 1), true))) {
      endOffer(o.id, serial, "cannot_create_file");
      return;
    }
  }
  ::fchmod(part->fd.get(), 0600);

  receivedFile f;
  f.fd = std::move(part->fd);
  f.dir = std::move(part->dir);
  f.partName = std::move(part->partName);
  f.path = path;
  f.name = o.name;
  f.size = o.size;
  f.clipboard = o.clipboard;
  f.deferred = o.clipboardDeferred;
  f.temporary = temporary;
  f.revision = revision;
  f.last = channel_.clock().now();
  f.disk = std::move(*reserved);
  {
    std::unique_lock lock(mu_);
    auto it = pending_.find(o.id);
    const bool wanted = it != pending_.end() && it->second.serial == serial &&
                        !it->second.cancelled && !closed_ && clipboard_.active();
    if (!wanted) {
      lock.unlock();
      deleteFile(f);
      return;
    }
    pending_.erase(it);
    // The final name of a transfer still under way is taken too, though nothing has it yet.
    const bool taken = std::any_of(files_.begin(), files_.end(),
                                   [&](const auto& other) { return other.second.path == f.path; });
    if (taken) {
      lock.unlock();
      deleteFile(f);
      abort(o.id, "cannot_create_file");
      return;
    }
    files_.emplace(o.id, std::move(f));
  }
  channel_.replyObject("file.accept", json::Object{{"id", o.id}});
  progress(o.id, o.name, o.size, 0);
}

void fileTransfer::binary(std::span<const std::byte> bytes) {
  if (bytes.size() < 5) return;
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  const std::uint32_t id = readLE32(bytes, 1);
  std::unique_lock lock(mu_);
  auto it = files_.find(id);
  if (it == files_.end() || (kind != 1 && kind != 2)) return;
  receivedFile& f = it->second;

  if (kind == 1) {
    const bool valid = bytes.size() >= kChunkHeader &&
                       bytes.size() <= kChunkHeader + kMaxChunkData &&
                       readLE32(bytes, 5) == f.seq &&
                       f.written + static_cast<std::int64_t>(bytes.size() - kChunkHeader) <= f.size;
    bool written = false;
    if (valid) {
      const auto data = bytes.subspan(kChunkHeader);
      written = writeAllAt(f.fd.get(), data, f.written);
      if (written) {
        f.written += static_cast<std::int64_t>(data.size());
        f.disk.wrote(data.size());
        ++f.seq;
        f.last = channel_.clock().now();
      }
    }
    lock.unlock();
    // A good chunk that cannot be written (a full disk, a quota, an I/O error) is this side's
    // failure, not the viewer's.
    if (!valid) {
      abort(id, "invalid_chunk");
    } else if (!written) {
      abort(id, "write_failed");
    }
    return;
  }

  const bool valid = (bytes.size() == 5 || bytes.size() == 9) && f.written == f.size &&
                     (bytes.size() == 5 || readLE32(bytes, 5) == f.seq);
  if (!valid) {
    lock.unlock();
    abort(id, "incomplete_file");
    return;
  }
  receivedFile done = std::move(f);
  files_.erase(it);
  lock.unlock();
  finish(id, std::move(done));
}

void fileTransfer::finish(std::uint32_t id, receivedFile f) {
  // Released first so that the descriptor is not closed twice. The result of close matters because
  // some file systems report a failed write only then.
  const int fd = f.fd.release();
  if (::close(fd) != 0) {
    deleteFile(f);
    fileError(id, "write_failed");
    return;
  }
  if (!clipboard_.active()) {
    deleteFile(f);
    return;
  }
  // The complete file takes its final name now, never replacing an entry that took that name
  // while the bytes arrived.
  const std::size_t slash = f.path.rfind('/');
  const std::string finalName = f.path.substr(slash + 1);
  if (const int err = renameNoReplace(f.dir.get(), f.partName.c_str(), finalName.c_str());
      err != 0) {
    deleteFile(f);
    fileError(id, err == EEXIST ? "cannot_create_file" : "write_failed");
    return;
  }
  // Must follow the rename directly: with partName empty, deleteFile removes the file at its final
  // path and no longer looks for the hidden name.
  f.partName.clear();
  f.dir.reset();
  // A deferred file is recorded but not placed on the clipboard here. For the others the revision
  // is cleared once setFiles succeeds.
  if (f.clipboard && !f.deferred) {
    if (!ops_.setFiles({f.path}).ok()) {
      deleteFile(f);
      fileError(id, "clipboard_unavailable");
      return;
    }
    f.revision.clear();
  }
  if (f.clipboard) clipboard_.record(id, f.path, f.size, f.revision, f.temporary);
  channel_.replyObject("file.done", json::Object{{"id", id}, {"name", f.name}, {"size", f.size}});
  progress(id, f.name, f.size, 100);
}

void fileTransfer::abort(std::uint32_t id, std::string_view code) {
  std::optional<receivedFile> gone;
  std::optional<Context> offerCtx;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(id); it != files_.end()) {
      gone.emplace(std::move(it->second));
      files_.erase(it);
    }
    // An offer's slot stays taken until its task has ended; its platform requests end now.
    if (auto it = pending_.find(id); it != pending_.end() && !it->second.cancelled) {
      it->second.cancelled = true;
      offerCtx = it->second.ctx;
    }
  }
  if (offerCtx) offerCtx->cancel();
  if (gone) deleteFile(*gone);
  clipboard_.discard(id);
  fileError(id, code);
}

// Collects ids without ending the transfers, because abort() needs mu_, which is held here. Offers
// still in pending_ are not listed, and a transfer last active exactly at `cutoff` is not idle
// yet.
std::vector<std::uint32_t> fileTransfer::idleTransfers(TimePoint cutoff) {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> out;
  for (const auto& [id, f] : files_) {
    if (f.last < cutoff) out.push_back(id);
  }
  return out;
}

void fileTransfer::close() {
  std::map<std::uint32_t, receivedFile> gone;
  std::vector<Context> offers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(files_);
    for (const auto& [id, p] : pending_)
      offers.push_back(p.ctx);
  }
  for (const auto& ctx : offers)
    ctx.cancel();
  for (auto& [id, f] : gone)
    deleteFile(f);
  // Offer tasks still running find their offers cancelled and delete what they created.
  std::unique_lock lock(mu_);
  tasksDone_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const auto& t : tasks_) {
      if (!t.done) return false;
    }
    return true;
  });
  pending_.clear();
}

}  // namespace kelto::core
