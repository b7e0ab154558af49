// Files sent by the technician to the user over the control channel: offers, the user's
// decision through the UI shell (or a private temporary folder for clipboard files), binary
// chunks written in order, and the end of each transfer. A file is written under a hidden name
// beside its final one and takes the final name only when complete; one that is not complete
// and kept is always deleted.
//
// Each offer waits for the user's decision on a task of its own, with a context of its own: at
// most 32 offers and transfers per channel, and an offer's slot (its id included) stays taken
// until its task has ended, so the tasks are bounded too. A cancelled offer cancels its context,
// which ends its platform requests at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/thread_start.h"
#include "core/clipboard_channel.h"
#include "core/clipboard_ops.h"
#include "core/control_channel.h"
#include "core/disk_budget.h"

namespace kelto::core {

inline constexpr std::size_t kMaxTransfers = 32;
inline constexpr std::int64_t kMaxOfferSize = 17179869184;  // 16 GiB
inline constexpr std::size_t kMaxChunkData = 65536;
inline constexpr std::size_t kChunkHeader = 9;

// The "data" of a "file.offer".
struct fileOffer {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t size = 0;
  std::string mime;
  bool clipboard = false;
  bool clipboardDeferred = false;
};

// Decodes an offer; on failure the id decoded so far (0 when none) is in `id`.
Result<fileOffer> decodeFileOffer(std::string_view data, std::uint32_t& id);

struct fileTransferOptions {
  // Where clipboard files get their private folders; empty for the system's temporary directory.
  std::string tempRoot;
  // Starts the offer tasks' threads.
  ThreadStarter startThread = kelto::startThread;
  // The disk space incoming files may take; the process's own when null.
  std::shared_ptr<diskBudget> disk;
};

class fileTransfer final : public controlFiles {
 public:
  fileTransfer(controlChannel& channel, clipboardChannel& clipboard, clipboardOperations ops,
               fileTransferOptions options = {});
  ~fileTransfer() override;

  void offer(std::string_view data) override;
  void binary(std::span<const std::byte> bytes) override;
  void abort(std::uint32_t id, std::string_view code) override;
  std::vector<std::uint32_t> idleTransfers(TimePoint cutoff) override;
  void close() override;

 private:
  struct receivedFile {
    UniqueFd fd;
    UniqueFd dir;          // the folder it is written in, while it has its hidden name
    std::string partName;  // the hidden name in that folder; empty once the file is complete
    std::string path;      // the final path
    std::string name;
    std::int64_t size = 0;
    std::int64_t written = 0;
    std::uint32_t seq = 0;
    bool clipboard = false;
    bool deferred = false;
    bool temporary = false;
    std::string revision;
    TimePoint last{};
    diskReservation disk;
  };

  // An offer waiting for its task (the user's decision, the file's creation). `serial` tells it
  // from a later offer of the same id.
  struct pendingOffer {
    Context ctx;
    std::uint64_t serial = 0;
    bool cancelled = false;
  };

  // One offer task's thread; `done` is set, under mu_, as its last step.
  struct taskSlot {
    std::thread thread;
    bool done = false;
  };

  void spawnOfferTask(fileOffer offer, Context ctx, std::uint64_t serial);
  void offerTask(const fileOffer& offer, const Context& ctx, std::uint64_t serial);
  // Ends an offer that its task gives up: the viewer is told with `code` unless it cancelled the
  // offer meanwhile.
  void endOffer(std::uint32_t id, std::uint64_t serial, std::string_view code);
  void finish(std::uint32_t id, receivedFile file);
  void progress(std::uint32_t id, const std::string& name, std::int64_t size, int percent);
  void fileError(std::uint32_t id, std::string_view code);
  static void deleteFile(receivedFile& f);

  controlChannel& channel_;
  clipboardChannel& clipboard_;
  const clipboardOperations ops_;
  const std::string tempRoot_;
  const ThreadStarter startThread_;
  const std::shared_ptr<diskBudget> disk_;
  std::mutex mu_;
  std::map<std::uint32_t, receivedFile> files_;
  // Offers whose task has not ended, cancelled ones included: together with files_ at most
  // kMaxTransfers.
  std::map<std::uint32_t, pendingOffer> pending_;
  std::uint64_t serials_ = 0;
  bool closed_ = false;
  std::condition_variable tasksDone_;
  // The offer tasks' threads not yet joined (at most kMaxTransfers); finished ones are joined
  // when the next offer arrives.
  std::list<taskSlot> tasks_;
};

}  // namespace kelto::core
