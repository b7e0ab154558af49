// Files sent by the technician to the user over the control channel: offers, the user's
// decision through the UI shell (or a private temporary folder for clipboard files), binary
// chunks written in order, and the end of each transfer. A file is written under a hidden name
// beside its final one and takes the final name only when complete; one that is not complete
// and kept is always deleted.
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
#include "base/fd.h"
#include "core/clipboard_channel.h"
#include "core/clipboard_ops.h"
#include "core/control_channel.h"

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

class fileTransfer final : public controlFiles {
 public:
  // `tempRoot`: where clipboard files get their private folders; empty for the system's
  // temporary directory.
  fileTransfer(controlChannel& channel, clipboardChannel& clipboard, clipboardOperations ops,
               std::string tempRoot = {});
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
  };

  // One offer task's thread; `done` is set as its last step.
  struct taskSlot {
    std::thread thread;
    bool done = false;
  };

  void spawnOfferTask(fileOffer offer);
  void offerTask(fileOffer offer);
  void finish(std::uint32_t id, receivedFile file);
  void progress(std::uint32_t id, const std::string& name, std::int64_t size, int percent);
  void fileError(std::uint32_t id, std::string_view code);
  static void deleteFile(receivedFile& f);

  controlChannel& channel_;
  clipboardChannel& clipboard_;
  const clipboardOperations ops_;
  const std::string tempRoot_;
  std::mutex mu_;
  std::map<std::uint32_t, receivedFile> files_;
  std::map<std::uint32_t, bool> pending_;
  bool closed_ = false;
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  std::list<taskSlot> tasks_;  // finished ones are joined when the next task starts
};

}  // namespace kelto::core
