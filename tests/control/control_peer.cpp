// The remote-support side of the control-channel browser test: a peer on our stack whose
// "control" data channels become control channels, with the viewer's input going through the
// input bridge to the real kelto-input on a private Xvfb display, where an X client records
// what arrives. One JSON line per event on standard output; commands as JSON lines on standard
// input (relayed by the test from the viewer's WebSocket):
//   {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}
//   {"type":"approve"}  {"type":"renew"}  {"type":"x-events"}  {"type":"close"}
// Usage: control_test_peer <kelto-input>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "core/control_channel.h"
#include "core/host.h"
#include "core/native_input.h"
#include "core/rtc_data_channel.h"
#include "rtc/transport/peer_connection.h"
#include "tests/rtc/peer_events.h"
#include "tests/rtc/signalling_loop.h"

// Xlib defines macros (Status, Bool, None) that clash with other names, so it comes last.
#include <X11/Xlib.h>

#include "x_test_display.h"

using namespace kelto;
using namespace kelto::core;

namespace {

using kelto::testing::emit;
using kelto::testing::event;
using kelto::testing::Next;
using kelto::testing::runSignalling;
using kelto::testing::SignallingOptions;

// The host's lines to the UI shell, reported as they are.
class HostLines final : public LineSink {
 public:
  bool writeLine(std::string_view line) override {
    event("host", {{"line", std::string(line)}});
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    event("error", {{"message", "usage: control_test_peer <kelto-input>"}});
    return 2;
  }
  auto xvfb = input::testing::XvfbServer::start(1280, 720);
  if (!xvfb) {
    event("error", {{"message", "Xvfb could not be started"}});
    return 1;
  }
  setEnv("DISPLAY", xvfb->name());
  auto recorder = input::testing::EventRecorder::open(xvfb->name());
  if (!recorder) {
    event("error", {{"message", "no X client"}});
    return 1;
  }

  nativeHelperOptions helperOptions;
  helperOptions.path = argv[1];
  nativeHelper helper(helperOptions);
  nativeInputBridge bridge(helper);
  const std::vector<nativeMonitor> monitors = bridge.nativeMonitors();
  const nativeMonitor selected = monitors.front();

  HostLines lines;
  desktopHost host(Context::root(), lines);
  const Context session = Context::root();
  auto geometry = std::make_shared<captureGeometry>();
  controlChannelList channels;

  rtc::PeerConnectionConfig config;
  config.localAddresses = {"127.0.0.1"};
  config.loopbackOnly = true;

  auto makePc = [&]() -> std::unique_ptr<rtc::PeerConnection> {
    auto created = rtc::PeerConnection::create(config);
    if (!created) {
      event("error", {{"message", created.error().message}});
      return nullptr;
    }
    std::unique_ptr<rtc::PeerConnection> pc = std::move(*created);
    pc->onLocalCandidate([](const rtc::CandidateInit& c) {
      emit(R"({"type":"candidate","candidate":)" + rtc::candidateInitJson(c) + "}");
    });
    pc->onConnectionState([](rtc::PeerConnectionState s) {
      event("state", {{"state", rtc::toString(s)}});
    });
    pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
      event("channel", {{"label", dc->label()}});
      if (dc->label() != "control") {
        dc->close();
        return;
      }
      dc->onClose([] { event("channel-closed"); });
      auto channel = newControlChannel(
          controlChannelDeps{.ctx = session,
                             .host = host,
                             .dc = rtcDataChannelPort(dc),
                             .geometry = geometry,
                             .input =
                                 [&](const dcJSON& m) {
                                   const frameSize size = geometry->inputDimensions(m);
                                   return bridge.nativeInput(size.width, size.height, m, selected);
                                 },
                             .monitors = [&] { return monitors; },
                             .captureSelect = [](std::int64_t) { return Result<void>{}; },
                             .selectedIndex = [] { return std::int64_t{0}; }});
      channels.add(std::move(channel));
    });
    return pc;
  };
  std::unique_ptr<rtc::PeerConnection> pc = makePc();
  if (!pc) return 1;
  event("ready", {{"display", xvfb->name()}});

  SignallingOptions signalling;
  signalling.reportAnswerFirst = false;  // the answer is reported once it is set
  const bool ok = runSignalling(pc, signalling, [&](const std::string& type, const json::Doc& doc) {
    if (type == "approve") {
      host.state().setActive(true);
      event("approved");
    } else if (type == "frame-size") {
      std::int64_t w = 0;
      std::int64_t h = 0;
      json::ObjectReader(doc).get("w", w).get("h", h);
      geometry->update(w, h);
      channels.forEach([](core::controlChannel& c) { c.sendCaptureFrame(); });
      event("frame-size-reported");
    } else if (type == "renew") {
      pc->close();
      channels.closeAll();
      pc = makePc();
      if (!pc) return Next::kFail;
      event("renewed");
    } else if (type == "x-events") {
      recorder->waitFor([](const auto&) { return false; }, std::chrono::milliseconds(50));
      json::Object list = json::Object::array();
      for (const auto& e : recorder->events()) {
        list.push_back({{"type", e.type},
                        {"x", e.x},
                        {"y", e.y},
                        {"button", e.button},
                        {"state", e.state},
                        {"keysym", e.keysym}});
      }
      event("x-events", {{"events", list}});
    }
    return Next::kGoOn;
  });
  if (!ok) return 1;
  pc->close();
  channels.closeAll();
  bridge.nativeReleaseAll();
  event("closed");
  return 0;
}
