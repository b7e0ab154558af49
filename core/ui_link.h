// The link to the UI shell: the writer of our standard output (one JSON line at a time, a failed
// write cancels the root context) and the platform requests, operations the UI shell performs
// for the core (clipboard, saving a file): a "platform" event out, a "platform.respond" back.
//
// Locks: writeMu_ (the sink, one line at a time), platformMu_ (the table of waiting requests).
// Neither is held while the other is taken, nor while a request waits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "core/ipc.h"

namespace kelto::core {

// Where the host's lines go: one call per line, without the line feed. False when the line
// could not be written.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual bool writeLine(std::string_view line) = 0;
};

// Writes lines to a file descriptor, each whole in one buffer and flushed. With `inputFd`, the
// descriptor the reader of these lines writes to us on: while the output is full, a hang-up of
// that input fails the write instead of waiting for a reader that has stopped reading.
class FdLineSink final : public LineSink {
 public:
  explicit FdLineSink(int fd, int inputFd = -1) : fd_(fd), inputFd_(inputFd) {}
  bool writeLine(std::string_view line) override;

 private:
  bool writeWatchingInput(std::string_view data);

  int fd_;
  int inputFd_;
  std::string buf_;
};

class uiLink {
 public:
  // `root` is cancelled when a line cannot be written; `clock` times platform requests.
  uiLink(Context root, LineSink& out, Clock& clock);
  uiLink(const uiLink&) = delete;
  uiLink& operator=(const uiLink&) = delete;

  // Writes one line; an empty line, or one the sink refuses, cancels the root context.
  void write(std::string_view line);
  void event(std::string_view kind, std::string_view text);

  // A request to the UI shell: the reply's raw "data", or "platform_timeout",
  // "platform_unavailable" or kCanceled. Any thread; waits on the caller's thread.
  Result<std::string> platform(const Context& caller, std::string_view method,
                               const json::Object& params);
  // Hands a reply to its waiting request: "" or "stale_request" / "already_answered".
  std::string deliverPlatformReply(const bridgeReply& reply);
  // How long a platform request waits for its reply (30 s unless set).
  void setPlatformTimeout(Duration timeout) { platformTimeout_ = timeout; }

 private:
  void forget(std::uint64_t id);

  const Context root_;
  Clock& clock_;
  Duration platformTimeout_ = std::chrono::seconds(30);

  std::mutex writeMu_;
  LineSink& out_;

  std::mutex platformMu_;
  std::uint64_t platformSeq_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Chan<bridgeReply>>> platformWait_;
};

}  // namespace kelto::core
