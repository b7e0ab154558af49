// The clipboard sub-protocol of a control channel: the viewer reads the user's clipboard (text,
// or files pulled in chunks from a snapshot), writes text to it, and puts files it has sent onto
// it. Every request is checked against the clipboard's revision so that the viewer never acts on
// a clipboard that changed under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cliptransfer/store.h"
#include "core/clipboard_ops.h"
#include "core/control_channel.h"
#include "core/dc_json.h"

namespace kelto::core {

inline constexpr std::size_t kClipboardMaxText = 32768;
inline constexpr std::size_t kClipboardMaxRequestID = 128;
inline constexpr std::size_t kClipboardMaxRevision = 20;
inline constexpr std::size_t kClipboardMaxReceived = 32;

// Deletes a file, then the folder that holds it when that folder is now empty.
void removeFileAndFolder(const std::string& path);

class clipboardChannel final : public controlClipboard {
 public:
  clipboardChannel(std::unique_ptr<cliptransfer::Store> store, clipboardOperations ops,
                   std::function<bool()> allowed, std::function<void(std::string_view)> send);
  ~clipboardChannel() override;

  void announce() override;
  bool handle(const dcJSON& message) override;
  bool closed() const override { return closed_.load(); }
  void close() override;
  void expire() override { store_->Expire(); }

  // Files that arrived for the clipboard. A file with an empty revision is on the clipboard.
  void record(std::uint32_t id, const std::string& path, std::int64_t size,
              const std::string& revision, bool temporary);
  void discard(std::uint32_t id);
  bool hasReceived(std::uint32_t id);
  // Not closed, and the control channel allows traffic.
  bool active() const;

 private:
  struct request;
  struct receivedFile {
    std::string path;
    std::int64_t size = 0;
    std::string revision;
    bool temporary = false;
    bool published = false;
  };

  void reply(std::string_view type, std::string_view payload, std::string_view text = {});
  void fail(std::string_view requestID, std::string_view code);
  void get(const request& req);
  void set(const dcJSON& message, const request& req);
  void readFile(const request& req);
  void commit(const request& req);
  static void forget(receivedFile& f);

  const std::unique_ptr<cliptransfer::Store> store_;
  const clipboardOperations ops_;
  const std::function<bool()> allowed_;
  const std::function<void(std::string_view)> send_;
  std::atomic<bool> closed_{false};
  std::mutex handleMu_;
  std::mutex mu_;
  std::map<std::uint32_t, receivedFile> received_;
  std::vector<std::uint32_t> order_;
};

}  // namespace kelto::core
