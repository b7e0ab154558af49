// desktopHost: the one central object of kelto-desk-core. It holds the host state shown to the
// UI shell, the output writer, the root context, the auto-approve flags, the queues between the
// dispatcher and the running session, the media bridge, the platform request table and the
// running session's capture controls.
//
// Locks: mu (state), writeMu (standard output, one line at a time), platformMu (platform
// requests), captureMu (monitors and captureSelect). No operation holds two of them at once.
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

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/ipc.h"
#include "core/media_bridge.h"
#include "core/native_monitor.h"
#include "core/ws_message.h"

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

// What the host and the dispatcher need of the device agent.
class deviceAgentApi {
 public:
  virtual ~deviceAgentApi() = default;
  virtual void SetCode(const std::string& code) = 0;
  virtual Status SetAuthMode(const Context& ctx, const std::string& mode) = 0;
};

// The item of a signal queue.
struct signalToken {};

class desktopHost {
 public:
  desktopHost(Context ctx, LineSink& out, Clock& clock = systemClock());
  desktopHost(const desktopHost&) = delete;
  desktopHost& operator=(const desktopHost&) = delete;

  // Output to the UI shell. A failed write cancels the root context.
  void write(std::string_view line);
  void event(std::string_view kind, std::string_view text);
  ipcSnapshot snapshot() const;
  void stateEvent();
  void status(std::string_view text);
  void clearApproval();
  // Changes the state under mu.
  void updateState(const std::function<void(ipcSnapshot&)>& change);

  bool effectiveAutoApprove() const {
    return allow.load() || (!allowOverride.load() && deviceAllow.load());
  }
  void cancel() const { ctx.cancel(); }

  // A request to the UI shell: the reply's raw "data", or "platform_timeout",
  // "platform_unavailable" or kCanceled.
  Result<std::string> platform(const Context& caller, std::string_view method,
                               const json::Object& params);
  // Hands a reply to its waiting request: "" or "stale_request" / "already_answered".
  std::string deliverPlatformReply(const bridgeReply& reply);

  // The running session's capture controls (empty when no session captures).
  std::vector<nativeMonitor> captureMonitors() const;
  std::function<Status(std::int64_t)> captureSelector() const;
  void installCapture(std::vector<nativeMonitor> monitors,
                      std::function<Status(std::int64_t)> select);
  void removeCaptureSelect();
  void clearMonitors();

  std::shared_ptr<deviceAgentApi> currentAgent() const;
  void setCurrentAgent(std::shared_ptr<deviceAgentApi> agent);

  const Context ctx;
  Clock& clock;
  Duration platformTimeout = std::chrono::seconds(30);

  std::atomic<bool> allow{false};
  std::atomic<bool> deviceAllow{false};
  std::atomic<bool> allowOverride{false};
  std::atomic<bool> active{false};

  Chan<approvalDecision> approvals{1};
  Chan<wsMessage> outgoing{32};
  Chan<signalToken> disconnect{1};
  receiverMediaBridge media;

 private:
  mutable std::mutex mu;
  ipcSnapshot state;
  std::mutex writeMu;
  LineSink& out;

  std::mutex platformMu;
  std::uint64_t platformSeq = 0;
  std::map<std::uint64_t, std::shared_ptr<Chan<bridgeReply>>> platformWait;

  mutable std::mutex captureMu;
  std::vector<nativeMonitor> monitors;
  std::function<Status(std::int64_t)> captureSelect;

  mutable std::mutex agentMu;
  std::shared_ptr<deviceAgentApi> agent;
};

}  // namespace kelto::core
