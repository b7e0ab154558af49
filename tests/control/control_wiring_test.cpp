// A session's control channels wired to its capture supervisor and the input bridge: the
// data-channel hook's label check, input mapped onto the selected monitor with the session's
// frame size, monitor selection through the capture, and the capture's broadcasts.
#include "core/control_wiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/recording_sink.h"
#include "core/host.h"
#include "core/rtc_data_channel.h"
#include "core/screen_media.h"
#include "fake_data_channel.h"
#include "rtc/transport/peer_connection.h"
#include "tests/rtc/candidate_relay.h"
#include "tests/unit/thread_census.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;

using testing::FakeDataChannel;

class RecordingLink final : public nativeLink {
 public:
  Result<std::string> nativeRequest(std::string_view request) override {
    std::lock_guard lock(mu_);
    requests_.emplace_back(request);
    if (request == R"({"type":"monitors"})") {
      return std::string(
          R"([{"id":"1","index":0,"name":"Monitor 1","x":0,"y":0,"w":2560,"h":1440,"primary":true},)"
          R"({"id":"2","index":1,"name":"Monitor 2","x":2560,"y":0,"w":1280,"h":1024,"primary":false}])");
    }
    return std::string("{}");
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
};

rtc::PeerConnectionConfig loopback() {
  rtc::PeerConnectionConfig c;
  c.localAddresses = {"127.0.0.1"};
  c.loopbackOnly = true;
  return c;
}

class ControlWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.state().setActive(true);
    capture.setUp();
  }
  void TearDown() override { channels.closeAll(); }

  std::shared_ptr<FakeDataChannel> accept() {
    auto dc = std::make_shared<FakeDataChannel>();
    acceptDataChannel(controlChannelHookDeps{.ctx = session,
                                             .host = host,
                                             .geometry = geometry,
                                             .capture = capture,
                                             .input = router,
                                             .channels = channels},
                      dc);
    dc->settleWith([this] { channels.forEach([](controlChannel& c) { c.waitHandled(); }); });
    return dc;
  }

  testing::RecordingSink sink;
  desktopHost host{Context::root(), sink};
  Context session = Context::root();
  RecordingLink link;
  nativeInputBridge bridge{link};
  bridgeInput input{bridge};
  std::shared_ptr<captureGeometry> geometry = std::make_shared<captureGeometry>();
  controlChannelList channels;
  captureSupervisor capture{captureDeps{.host = host,
                                        .ctx = session,
                                        .monitors = input,
                                        .geometry = *geometry,
                                        .channels = channels}};
  inputRouter router{inputRouterDeps{.sink = input, .frames = *geometry, .selectedMonitor = [this] {
                                       return capture.selectedMonitor();
                                     }}};
};

TEST_F(ControlWiringTest, OnlyControlChannelsAreAccepted) {
  class Labelled final : public dataChannelPort {
   public:
    std::string label() const override { return "chat"; }
    Status sendText(std::string_view) override { return {}; }
    Status sendBinary(std::span<const std::byte>) override { return {}; }
    void close() override { ++closes; }
    void onOpen(std::function<void()>) override {}
    void onClose(std::function<void()>) override {}
    void onMessage(std::function<void(bool, std::vector<std::byte>)>) override {}
    int closes = 0;
  };
  auto other = std::make_shared<Labelled>();
  acceptDataChannel(controlChannelHookDeps{.ctx = session,
                                           .host = host,
                                           .geometry = geometry,
                                           .capture = capture,
                                           .input = router,
                                           .channels = channels},
                    other);
  EXPECT_EQ(other->closes, 1);
  EXPECT_EQ(channels.size(), 0u);
  auto dc = accept();
  EXPECT_EQ(channels.size(), 1u);
  dc->open();
  EXPECT_EQ(dc->types(),
            (std::vector<std::string>{"control.capabilities", "screen.monitors", "screen.info"}));
  EXPECT_EQ(dc->sent()[2], R"({"type":"screen.info","w":2560,"h":1440})");
}

// Each open control channel has two threads of its own, so a connection gets a few at once and
// no more. Those its viewer closed leave the list with their threads and make room; a new
// connection starts with an empty list, and a channel of a connection that has ended is refused.
TEST_F(ControlWiringTest, AConnectionGetsAFewOpenControlChannelsAndNoMore) {
  const int before = kelto::testing::threadCount();
  std::vector<std::shared_ptr<testing::FakeDataChannel>> accepted;
  for (std::size_t i = 0; i < kMaxControlChannels; ++i) {
    accepted.push_back(accept());
    accepted.back()->open();
  }
  EXPECT_EQ(accept()->closeCalls(), 1);
  EXPECT_EQ(channels.size(), kMaxControlChannels);
  const int full = kelto::testing::threadCount();
  EXPECT_EQ(full - before, 2 * static_cast<int>(kMaxControlChannels));

  accepted[0]->closedByPeer();
  accepted[2]->closedByPeer();
  accepted.push_back(accept());
  accepted.push_back(accept());
  EXPECT_EQ(accept()->closeCalls(), 1);
  EXPECT_EQ(channels.size(), kMaxControlChannels);
  for (auto& dc : accepted)
    EXPECT_EQ(dc->closeCalls(), 0);
  // The two closed channels' threads ended as they left.
  EXPECT_EQ(
      kelto::testing::settledCount(kelto::testing::threadCount, [&](int n) { return n <= full; }),
      full);

  const std::uint64_t ended = channels.connection();
  channels.closeAll();
  EXPECT_EQ(
      kelto::testing::settledCount(kelto::testing::threadCount, [&](int n) { return n <= before; }),
      before);
  auto late = std::make_shared<FakeDataChannel>();
  acceptDataChannel(controlChannelHookDeps{.ctx = session,
                                           .host = host,
                                           .geometry = geometry,
                                           .capture = capture,
                                           .input = router,
                                           .channels = channels,
                                           .connection = ended},
                    late);
  EXPECT_EQ(late->closeCalls(), 1);
  EXPECT_EQ(channels.size(), 0u);
  EXPECT_EQ(accept()->closeCalls(), 0);
  EXPECT_EQ(channels.size(), 1u);
}

TEST_F(ControlWiringTest, InputIsMappedOntoTheSelectedMonitorWithTheFrameSize) {
  auto dc = accept();
  geometry->update(1280, 720);
  dc->deliver(R"({"type":"mouse","event":"move","x":1279,"y":719})");
  dc->deliver(R"({"type":"mouse","event":"move","x":100,"y":100,"w":200,"h":200})");
  const auto requests = link.requests();
  ASSERT_EQ(requests.size(), 3u);  // the monitor list, then the two moves
  EXPECT_EQ(requests[1], R"({"type":"mouse","event":"move","x":2559,"y":1439})");
  EXPECT_EQ(requests[2], R"({"type":"mouse","event":"move","x":1285,"y":723,"w":200,"h":200})");
}

TEST_F(ControlWiringTest, SelectionGoesThroughTheCapture) {
  auto dc = accept();
  dc->deliver(R"({"type":"screen.select","data":{"id":"2"}})");
  EXPECT_EQ(dc->types(), (std::vector<std::string>{"screen.monitors", "screen.info"}));
  EXPECT_EQ(capture.selectionQueue().tryReceive(), std::optional<std::int64_t>(1));
  dc->clear();
  dc->deliver(R"({"type":"screen.select","data":{"index":2}})");
  EXPECT_EQ(dc->sent(), std::vector<std::string>{
                            R"({"type":"screen.error","data":{"code":"invalid_monitor"}})"});
}

TEST_F(ControlWiringTest, TheCapturesBroadcastsReachEveryChannel) {
  auto a = accept();
  auto b = accept();
  geometry->update(1920, 1080);
  int reached = 0;
  channels.forEachControlChannel([&](captureBroadcastTarget& t) {
    ++reached;
    t.reply("video.encoder", R"({"backend":"ffmpeg-h264"})");
    t.sendCaptureFrame();
  });
  EXPECT_EQ(reached, 2);
  for (const auto& dc : {a, b}) {
    EXPECT_EQ(dc->sent(), (std::vector<std::string>{
                              R"({"type":"video.encoder","data":{"backend":"ffmpeg-h264"}})",
                              R"({"type":"screen.frame","w":1920,"h":1080})"}));
  }
  EXPECT_EQ(geometry->inputDimensions(keyMessage("down", 65)), (frameSize{1920, 1080, true}));
}

// On our own stack, in one process over loopback: the viewer opens "control" channels while the
// session broadcasts to every channel it has. The data-channel hook accepts each one right on
// the stack's network thread while the broadcasting thread sends on every channel: neither may
// wait for the other.
TEST_F(ControlWiringTest, ChannelsOpenedDuringBroadcastsOnOurStackAreAllAcceptedAndAnswered) {
  geometry->update(1280, 720);

  auto offerer = rtc::PeerConnection::create(loopback());
  auto answerer = rtc::PeerConnection::create(loopback());
  ASSERT_TRUE(offerer.ok() && answerer.ok());
  rtc::CandidateRelay toAnswerer;
  rtc::CandidateRelay toOfferer;
  toAnswerer.deliverTo(answerer->get());
  toOfferer.deliverTo(offerer->get());
  (*offerer)->onLocalCandidate([&](const rtc::CandidateInit& c) { toAnswerer.add(c); });
  (*answerer)->onLocalCandidate([&](const rtc::CandidateInit& c) { toOfferer.add(c); });
  (*answerer)->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    acceptDataChannel(controlChannelHookDeps{.ctx = session,
                                             .host = host,
                                             .geometry = geometry,
                                             .capture = capture,
                                             .input = router,
                                             .channels = channels},
                      rtcDataChannelPort(std::move(dc)));
  });
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE((*offerer)->setLocalDescription(*offer).ok());
  ASSERT_TRUE((*answerer)->setRemoteOffer(*offer).ok());
  toAnswerer.open();
  auto answer = (*answerer)->createAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE((*answerer)->setLocalDescription(*answer).ok());
  ASSERT_TRUE((*offerer)->setRemoteAnswer(*answer).ok());
  toOfferer.open();

  // What the viewer's channels receive: each must get its opening messages.
  std::mutex mu;
  std::condition_variable cv;
  int capabilities = 0;
  std::vector<std::shared_ptr<rtc::DataChannel>> viewer;

  // Broadcasts back to back, a few milliseconds apart: often enough to be under way whenever a
  // channel opens, rarely enough for the stack to carry them all.
  // A failed assertion leaves the test with the broadcaster stopped and joined.
  std::jthread broadcaster([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      channels.forEachControlChannel([](captureBroadcastTarget& t) {
        t.reply("video.encoder", R"({"backend":"ffmpeg-vp8"})");
        t.sendCaptureFrame();
      });
      std::this_thread::sleep_for(5ms);
    }
  });

  // A connection keeps at most kMaxControlChannels: each round fills the list, and the next
  // starts from an empty one, as after a new offer.
  constexpr int kRounds = 8;
  constexpr int kPerRound = static_cast<int>(kMaxControlChannels);
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      rtc::dcep::Open params;
      params.label = "control";
      auto dc = (*offerer)->createDataChannel(params);
      ASSERT_TRUE(dc.ok()) << dc.error().message;
      (*dc)->onMessage([&](rtc::DataChannelMessage m) {
        if (m.text().find(R"("type":"control.capabilities")") == std::string_view::npos) return;
        std::lock_guard lock(mu);
        ++capabilities;
        cv.notify_all();
      });
      viewer.push_back(*dc);
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return capabilities == round * kPerRound; }))
        << "round " << round << ": " << capabilities << " channels answered, " << channels.size()
        << " accepted";
    EXPECT_EQ(channels.size(), kMaxControlChannels);
    if (round < kRounds) channels.closeAll();
  }
  broadcaster.request_stop();
  broadcaster.join();

  (*offerer)->close();
  (*answerer)->close();
}

// The session's media are torn down once: by the session's clean-up, not again by the
// destructor. Releasing every key and button is two requests to the helper (before and after
// the capture and the channels go).
TEST_F(ControlWiringTest, TheScreenMediaAreTornDownOnce) {
  const auto released = [&] {
    int n = 0;
    for (const auto& r : link.requests())
      n += r == R"({"type":"release"})" ? 1 : 0;
    return n;
  };
  auto media = screenMediaFactory(bridge)(
      sessionMediaDeps{host, session, [](const wsMessage&) { return true; }});
  media->teardown();
  EXPECT_EQ(released(), 2);
  media.reset();
  EXPECT_EQ(released(), 2);
}

}  // namespace
}  // namespace kelto::core
