// Messages from the signalling service on a session's WebSocket: any sequence of text
// messages, one per input line, runs through a whole session (with the UI shell approving
// and sending call signalling when a line asks for it; a first line "~auto" turns automatic
// approval on) until the connection ends. The session
// never crashes or hangs, ends when its connection is gone for good, and everything it writes
// to the UI shell and to the service is JSON.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "core/host.h"
#include "core/session.h"
#include "core/session_media.h"
#include "core/session_service.h"
#include "core/ws_message.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace kelto::core;

constexpr char kCode[] = "123456";

class JsonSink final : public LineSink {
 public:
  bool writeLine(std::string_view line) override {
    if (!kelto::json::parse(line)) std::abort();
    return true;
  }
};

// The service's side of the WebSocket: the input's lines, then a dropped connection. Lines
// starting with "~" are the UI shell's actions, taken when the session reads that far.
class ScriptedConnection final : public signalConnection {
 public:
  ScriptedConnection(desktopHost& host, std::deque<std::string_view> lines)
      : host_(host), lines_(std::move(lines)) {}

  // Called by the session's one reader task.
  kelto::Result<std::string> read(const kelto::Context& ctx) override {
    while (!lines_.empty() && !closed_ && !ctx.cancelled()) {
      const std::string_view line = lines_.front();
      lines_.pop_front();
      if (line == "~approve" || line == "~reject") {
        // The user answers the request on screen: wait (briefly) for the session to show it,
        // when a request that asks the user was handed to the session.
        if (std::exchange(asked_, false) && !host_.approval().effective()) {
          for (int i = 0; i < 100 && !host_.state().snapshot().approvalPending && !closed_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const ipcSnapshot s = host_.state().snapshot();
        (void)host_.queues().offerApproval(approvalDecision{s.approvalID, line == "~approve"});
      } else if (line == "~disconnect") {
        (void)host_.queues().requestDisconnect();
      } else if (line.starts_with("~")) {
        if (auto m = decodeWsMessage(line.substr(1)))
          (void)host_.queues().offerOutgoing(std::move(*m));
      } else if (line.size() > kSignalReadLimit) {
        return kelto::makeError("read: message too big");  // as the WebSocket refuses it
      } else {
        if (auto m = decodeWsMessage(line);
            m && m->Type == "session.approval_required" && (m->Code.empty() || m->Code == kCode)) {
          asked_ = true;
        }
        return std::string(line);
      }
    }
    return kelto::makeError("connection closed");
  }
  kelto::Status write(const kelto::Context&, std::string_view text,
                      std::chrono::milliseconds) override {
    if (!decodeWsMessage(text)) std::abort();
    return {};
  }
  void close() override { closed_ = true; }

 private:
  desktopHost& host_;
  std::deque<std::string_view> lines_;
  std::atomic<bool> closed_{false};
  bool asked_ = false;  // an approval request went to the session since the last answer
};

class ScriptedService final : public sessionService {
 public:
  ScriptedService(desktopHost& host, std::deque<std::string_view> lines)
      : host_(host), lines_(std::move(lines)) {}
  kelto::Result<createSessionResp> createSession(const kelto::Context&,
                                                 const std::string&) override {
    return kelto::makeError("not used");
  }
  kelto::Result<std::shared_ptr<signalConnection>> dialWS(const kelto::Context&, const std::string&,
                                                          const std::string&) override {
    if (dialed_) return kelto::makeError("refused");
    dialed_ = true;
    return std::shared_ptr<signalConnection>(
        std::make_shared<ScriptedConnection>(host_, std::move(lines_)));
  }

 private:
  desktopHost& host_;
  std::deque<std::string_view> lines_;
  bool dialed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One message at the read limit and the lines around it.
  if (size > kSignalReadLimit + 64 * 1024) return 0;
  const auto all = kelto::fuzz::lines(kelto::fuzz::asText(data, size));
  std::deque<std::string_view> lines(all.begin(), all.end());

  JsonSink sink;
  desktopHost host(kelto::Context::root(), sink);
  if (!lines.empty() && lines.front() == "~auto") {
    host.approval().setByUser(true);
    lines.pop_front();
  }
  ScriptedService service(host, std::move(lines));
  createSessionResp info;
  info.Code = kCode;
  info.Token = "token";
  info.WSURL = "wss://127.0.0.1:1/ws";
  sessionTimings timings;
  timings.reconnectLimit = kelto::Duration::zero();
  runSession(host, service, newInertSessionMedia, info, timings);
  return 0;
}
