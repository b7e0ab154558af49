// The core's side of kelto-input: one helper process for the life of the core, driven one
// request line and one reply line at a time; the monitor list; the mapping of the viewer's
// pointer positions onto a monitor; and the input path through this system's key rewriter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/result.h"
#include "core/dc_json.h"
#include "core/key_rewriter.h"
#include "core/native_monitor.h"

namespace kelto::core {

// Error texts of the input path, shown to the user by the UI shell.
inline constexpr std::string_view kHelperNotInstalled = "helper de acessibilidade não instalado";
inline constexpr std::string_view kHelperEnded = "helper de acessibilidade encerrou";
inline constexpr std::string_view kHelperNotAuthorized =
    "autorize Kelto Desk em Ajustes do Sistema > Privacidade e Segurança > Acessibilidade";

// One exchange with the helper: a request (compact JSON, no line feed) and the raw "data" of
// its reply.
class nativeLink {
 public:
  virtual ~nativeLink() = default;
  virtual Result<std::string> nativeRequest(std::string_view request) = 0;
  // False when no helper process is running (the next request would start one).
  virtual bool helperRunning() const { return true; }
  // How many helper processes have been started. Input held through one helper is not held
  // by a later one: it cannot release what it never pressed.
  virtual std::uint64_t helperStarts() const { return 0; }
};

// Where the helper program is: TARVO_NATIVE_INPUT_PATH when set and not blank, else
// "kelto-input" in the folder of the running executable.
std::string nativeHelperPath();

struct nativeHelperOptions {
  // The program; empty: nativeHelperPath() at each start. A name without "/" is looked up on
  // PATH.
  std::string path;
  // How long a request waits for its reply. A helper that does not answer in time is killed
  // and forgotten, so that its late reply is never taken for the next request.
  std::chrono::milliseconds replyTimeout{2000};
  // How long a helper whose output has ended, or that is left behind when the core ends, gets
  // to exit by itself (releasing what it holds) before it is killed.
  std::chrono::milliseconds exitGrace{1000};
};

// The helper process. Started at the first request, used for every later one, started again
// only after it has ended (or was given up after a time-out or a broken reply). Requests are
// serialised: one is in flight at any time.
class nativeHelper final : public nativeLink {
 public:
  explicit nativeHelper(nativeHelperOptions options = {});
  // Closes the helper's input: it releases every held key and button and exits.
  ~nativeHelper() override;
  nativeHelper(const nativeHelper&) = delete;
  nativeHelper& operator=(const nativeHelper&) = delete;

  Result<std::string> nativeRequest(std::string_view request) override;

  bool helperRunning() const override { return helperPid() > 0; }
  std::uint64_t helperStarts() const override { return starts_; }
  // The running helper's process id, or -1.
  pid_t helperPid() const;

 private:
  Status startLocked();
  void forgetLocked(bool kill);

  const nativeHelperOptions options_;
  const Context ctx_ = Context::root();
  mutable std::mutex mu_;  // the helper mutex
  std::optional<Process> process_;
  std::unique_ptr<LineReader> reader_;
  std::string line_;
  std::atomic<std::uint64_t> starts_{0};
};

// The viewer's picture position of `m` on `monitor`, in screen points. `rw` × `rh` is the
// picture size (the monitor's own size when a side is below 2); the picture's first pixel maps
// to the monitor's corner and its last pixel to the monitor's last point.
std::pair<std::int64_t, std::int64_t> scaledPoint(std::int64_t rw, std::int64_t rh, const dcJSON& m,
                                                  const nativeMonitor& monitor);

// The monitor list of a raw "monitors" reply: never empty (a fallback entry for the main
// display when nothing usable came back), each entry with its capture source.
std::vector<nativeMonitor> monitorsFromReply(const Result<std::string>& reply);

// The input path of the process. Owned by the process and shared by its sessions.
class nativeInputBridge {
 public:
  static constexpr std::chrono::milliseconds kFlushDelay{300};

  // `rewriter`: what the key messages go through; empty, this system's (platformKeyRewriter).
  explicit nativeInputBridge(nativeLink& link, Clock& clock = systemClock(),
                             std::unique_ptr<keyRewriter> rewriter = nullptr);
  ~nativeInputBridge();
  nativeInputBridge(const nativeInputBridge&) = delete;
  nativeInputBridge& operator=(const nativeInputBridge&) = delete;

  // The helper's monitors, or the one-entry fallback list.
  std::vector<nativeMonitor> nativeMonitors();
  // Maps the position of `m` onto `monitor` and hands it to the helper through the key
  // rewriter. The first failed request's error is returned.
  Status nativeInput(std::int64_t rw, std::int64_t rh, const dcJSON& message,
                     const nativeMonitor& monitor);
  // Releases every key and button; forgets the rewriter's state. A helper is started for this
  // only when one that ended left keys or buttons pressed.
  void nativeReleaseAll();

 private:
  // The buttons and keys that requests have pressed and not yet released, the pointer's last
  // position, and the helper that pressed them. The helper releases them itself when its input
  // ends; one that is killed cannot, so the next helper is told to release each of them.
  struct heldInput {
    std::vector<std::int64_t> buttons;
    std::vector<std::int64_t> keys;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t helper = 0;
    bool empty() const { return buttons.empty() && keys.empty(); }
  };

  Status sendLocked(const dcJSON& m);
  void noteLocked(const dcJSON& m, bool sent);
  Status settleLocked();
  void flushLoop();
  void disarmLocked();

  nativeLink& link_;
  Clock& clock_;

  std::mutex mu_;  // the input mutex
  const std::unique_ptr<keyRewriter> rewriter_;
  std::uint64_t generation_ = 0;
  std::optional<TimePoint> flushAt_;
  std::uint64_t flushGeneration_ = 0;
  bool stopping_ = false;
  std::string request_;
  heldInput held_;

  Waker waker_;
  std::thread flusher_;
};

}  // namespace kelto::core
