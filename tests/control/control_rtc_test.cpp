// A session's control channels on our own WebRTC stack, in one process over loopback: the
// viewer opens "control" channels while the session broadcasts to every channel it has. The
// data-channel hook accepts each channel right on the stack's network thread, while the
// broadcasting thread sends on every channel: neither may wait for the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../core/recording_sink.h"
#include "core/control_wiring.h"
#include "core/host.h"
#include "core/rtc_data_channel.h"
#include "rtc/peer_connection.h"
#include "tests/rtc/candidate_relay.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;

// Stands in for the helper process: every request, whatever it asks, gets the same list of one
// 1920x1080 monitor. It holds no state, so calls from several threads need no lock.
class NoHelper final : public nativeLink {
 public:
  Result<std::string> nativeRequest(std::string_view) override {
    return std::string(
        R"([{"id":"1","index":0,"name":"Monitor 1","x":0,"y":0,"w":1920,"h":1080,"primary":true}])");
  }
};

rtc::PeerConnectionConfig loopback() {
  rtc::PeerConnectionConfig c;
  c.localAddresses = {"127.0.0.1"};
  c.loopbackOnly = true;
  return c;
}

// The offerer plays the viewer and the answerer the session. Channels are opened in rounds while
// another thread broadcasts without pause, and a round ends only when each new channel has had its
// capabilities message. A deadlock between accepting and broadcasting would show up as a timed-out
// wait.
TEST(ControlChannelsOnTheStack, ChannelsOpenedDuringBroadcastsAreAllAcceptedAndAnswered) {
  testing::RecordingSink sink;
  desktopHost host{Context::root(), sink};
  host.active = true;
  const Context session = Context::root();
  NoHelper helper;
  nativeInputBridge bridge{helper};
  bridgeInput input{bridge};
  auto geometry = std::make_shared<captureGeometry>();
  geometryStore store{geometry};
  controlChannelList channels;
  controlBroadcast broadcast{channels};
  captureSupervisor capture{captureDeps{.host = host,
                                        .ctx = session,
                                        .monitors = input,
                                        .input = input,
                                        .geometry = store,
                                        .channels = broadcast}};
  capture.setUp();
  // The store wraps the same geometry object that the hook hands to each channel, so this size is
  // the one they report.
  store.update(1280, 720);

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
                                             .channels = channels},
                      rtcDataChannelPort(std::move(dc)));
  });
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE((*offerer)->setLocalDescription(*offer).ok());
  ASSERT_TRUE((*answerer)->setRemoteOffer(*offer).ok());
  // Opened only now because a peer can take remote candidates only once it has the remote
  // description. The offerer's relay waits for the answer in the same way.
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
  // Shared ownership keeps the viewer's ends alive across rounds, after the loop variable is gone.
  std::vector<std::shared_ptr<rtc::DataChannel>> viewer;

  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    // The flag is atomic because the test thread sets it while this loop reads it; a broadcast
    // under way finishes before the loop ends.
    while (!stop.load()) {
      broadcast.forEachControlChannel([](captureBroadcastTarget& t) {
        t.reply("video.encoder", R"({"backend":"ffmpeg-vp8"})");
        t.sendCaptureFrame();
      });
      std::this_thread::sleep_for(200us);
    }
  });

  constexpr int kRounds = 4;
  constexpr int kPerRound = 8;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      rtc::dcep::Open params;
      params.label = "control";
      auto dc = (*offerer)->createDataChannel(params);
      ASSERT_TRUE(dc.ok()) << dc.error().message;
      (*dc)->onMessage([&](rtc::DataChannelMessage m) {
        // Broadcast messages arrive on the same channels, so only the capabilities message counts,
        // once per channel.
        if (m.text().find(R"("type":"control.capabilities")") == std::string_view::npos) return;
        std::lock_guard lock(mu);
        ++capabilities;
        cv.notify_all();
      });
      viewer.push_back(*dc);
    }
    std::unique_lock lock(mu);
    // The count runs on across rounds: round 3 waits for 24. The test is for equality, so a count
    // already past the target does not satisfy it. The lock ends with the round, which lets the
    // next round's handlers count.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return capabilities == round * kPerRound; }))
        << "round " << round << ": " << capabilities << " channels answered, " << channels.size()
        << " accepted";
  }
  // The broadcaster is stopped and joined before the channels are closed, so no broadcast is
  // walking the list or using these locals by then.
  stop = true;
  broadcaster.join();
  // Nothing is closed between rounds, so the list is expected to hold all 4 * 8 = 32 channels.
  EXPECT_EQ(channels.size(), static_cast<std::size_t>(kRounds * kPerRound));

  channels.closeAll();
  (*offerer)->close();
  (*answerer)->close();
}

}  // namespace
}  // namespace kelto::core
