// The signalling service's messages as a session handles them, without the session: each input
// line goes straight to its message handling (sessionMessages), with no connection, reader or
// watcher thread, on a manual clock. Lines as in core_signal: "~approve" and "~reject" are the
// user's answer to the request on screen, "~expire" lets the approval's time run out,
// "~{...}" is a message the UI shell sends, and a first line "~auto" turns automatic approval
// on; any other line is a message from the service (one that does not decode is skipped, where
// the session would reconnect). Input ends when the session is over.
//
// Nothing crashes, hangs or leaks; everything written to the UI shell and to the service is
// JSON (to the service a message that decodes again); an offer reaches the media only in an
// approved session, and a candidate only as an object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "core/host.h"
#include "core/session.h"
#include "core/session_messages.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace kelto;
using namespace kelto::core;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "core_signal_messages: %s\n", what);
  std::abort();
}

class JsonSink final : public LineSink {
 public:
  bool writeLine(std::string_view line) override {
    if (!json::parse(line)) fail("a line to the UI shell is not JSON");
    return true;
  }
};

class CheckedMedia final : public sessionMedia {
 public:
  explicit CheckedMedia(desktopHost& host) : host_(host) {}
  void setUp() override {}
  void handleOffer(const std::string&) override {
    if (!host_.state().active()) fail("an offer reached the media of a session not approved");
  }
  void addRemoteCandidate(const json::Doc& candidate) override {
    if (!candidate.is_object()) fail("a candidate that is not an object reached the media");
  }
  Chan<std::int64_t>* selectionQueue() override { return nullptr; }
  void selectMonitor(std::int64_t) override {}
  void feedbackTick() override {}
  void reportTick() override {}
  void teardown() override {}
  void removeCaptureControls() override {}

 private:
  desktopHost& host_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kSignalReadLimit + 64 * 1024) return 0;
  const auto lines = fuzz::lines(fuzz::asText(data, size));
  JsonSink sink;
  ManualClock clock;
  desktopHost host(Context::root(), sink, clock);
  CheckedMedia media(host);
  const sessionTimings timings;
  sessionMessages messages(host, media, "123456", clock, timings.approvalTimeout,
                           [](const wsMessage& m) {
                             if (!decodeWsMessage(encodeWsMessage(m))) {
                               fail("a message to the service does not decode");
                             }
                             return true;
                           });
  for (std::size_t i = 0; i < lines.size() && !messages.over(); ++i) {
    const std::string_view line = lines[i];
    if (i == 0 && line == "~auto") {
      host.approval().setByUser(true);
    } else if (line == "~approve" || line == "~reject") {
      messages.onApprovalDecision(
          approvalDecision{host.state().snapshot().approvalID, line == "~approve"});
    } else if (line == "~expire") {
      if (const auto deadline = messages.approvalDeadline()) {
        clock.advance(*deadline - clock.now());
        messages.approvalExpired();
      }
    } else if (line.starts_with("~")) {
      if (auto m = decodeWsMessage(line.substr(1))) messages.onOutgoing(std::move(*m));
    } else if (line.size() <= kSignalReadLimit) {
      if (auto m = decodeWsMessage(line)) messages.onMessage(std::move(*m));
    }
  }
  return 0;
}
