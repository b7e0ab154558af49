// The connection's media thread: the interceptors' timers on an injected clock (armed only for
// the streams that need them), round-trip times on the clock of the sender reports, NACKs
// answered while the streaming thread waits in the pacer, and the threads a streaming
// connection adds.
#include "rtc/media/media_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "rtc/media/media_peer_connection.h"
#include "rtc/media/nack.h"
#include "rtc/media/screen_pacing.h"
#include "tests/rtc/loopback.h"
#include "tests/unit/thread_census.h"
#include "video/byte_io.h"
#include "video/encoder_feedback.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace std::chrono_literals;

namespace {

// Keeps every compound packet written, parsed.
class RecordingRtcpWriter final : public RtcpWriter {
 public:
  Status write(std::vector<std::byte> compound) override {
    auto parsed = parseRtcp(compound);
    if (!parsed) return parsed.error();
    std::lock_guard lock(mu_);
    for (auto& m : *parsed)
      messages_.push_back(std::move(m));
    return {};
  }
  // The messages written since the last call.
  std::vector<RtcpMessage> take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::vector<RtcpMessage> messages_;
};

class NullWriter final : public RtpWriter {
 public:
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes&) override {
    return h.marshalSize() + p.size();
  }
};

template <class T>
std::size_t countOf(const std::vector<RtcpMessage>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages)
    n += std::holds_alternative<T>(m) ? 1 : 0;
  return n;
}

}  // namespace

TEST(MediaTimers, InterceptorTimersRunOnScheduleAndOnlyForBoundStreams) {
  MediaEngine engine;
  ASSERT_TRUE(engine.registerDefaultCodecs().ok());
  InterceptorRegistry registry;
  // The reports' wall clock follows the timers' clock, as the session's does.
  ManualClock clock;
  const SteadyWallClock wall(clock, std::chrono::system_clock::now());
  ASSERT_TRUE(registerDefaultInterceptors(engine, registry, [wall] { return wall.now(); }).ok());
  auto chain = registry.build("");
  ASSERT_TRUE(chain.ok());
  MediaTimers timers(clock);
  (*chain)->useScheduler(timers);
  auto rtcp = std::make_shared<RecordingRtcpWriter>();
  (void)(*chain)->bindRTCPWriter(rtcp);
  EXPECT_EQ(timers.size(), 0u) << "no stream: no timer";

  StreamInfo local;
  local.ssrc = 77;
  local.mimeType = "video/VP8";
  local.clockRate = 90000;
  local.rtcpFeedback = {"nack", "nack pli"};
  local.headerExtensions = {{kTransportCcUri, 3}};
  auto writer = (*chain)->bindLocalStream(&local, std::make_shared<NullWriter>());
  EXPECT_EQ(timers.size(), 1u) << "a send-only stream arms the sender reports only";
  RtpHeader h;
  h.ssrc = 77;
  const std::vector<std::byte> payload(100, std::byte{1});
  RtpAttributes a;
  ASSERT_TRUE(writer->write(h, {{}, payload}, a).ok());

  // The first sender report as soon as the stream has sent (the timer looks every 50 ms), then
  // one a second.
  clock.advance(SenderReportInterceptor::kFirstReportWait);
  auto next = timers.runDue();
  auto written = rtcp->take();
  ASSERT_EQ(written.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<RtcpSr>(written[0]));
  EXPECT_EQ(std::get<RtcpSr>(written[0]).ssrc, 77u);
  EXPECT_EQ(std::get<RtcpSr>(written[0]).packetCount, 1u);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, clock.now() + SenderReportInterceptor::kFirstReportWait);
  (void)timers.runDue();
  EXPECT_TRUE(rtcp->take().empty()) << "once per period";
  clock.advance(949ms);
  (void)timers.runDue();
  EXPECT_TRUE(rtcp->take().empty()) << "not before a second since the first";
  clock.advance(51ms);
  (void)timers.runDue();
  EXPECT_EQ(countOf<RtcpSr>(rtcp->take()), 1u) << "a second after the first";
  clock.advance(2400ms);
  (void)timers.runDue();
  EXPECT_EQ(countOf<RtcpSr>(rtcp->take()), 1u) << "a late report is sent once, not twice";

  // The peer's RTP arrives (at 3.5 s): NACKs, receiver reports and transport-wide feedback.
  StreamInfo remote;
  remote.ssrc = 5;
  remote.clockRate = 90000;
  remote.rtcpFeedback = {"nack", "nack pli"};
  remote.headerExtensions = {{kTransportCcUri, 3}};
  auto reader = (*chain)->bindRemoteStream(remote, nullptr);
  EXPECT_EQ(timers.size(), 4u);
  for (std::uint16_t seq : {10, 12}) {
    RtpHeader in;
    in.ssrc = 5;
    in.sequenceNumber = seq;
    const std::array<std::byte, 2> twcc{std::byte{0}, std::byte(seq)};
    ASSERT_TRUE(in.setExtension(3, twcc).ok());
    reader->read(in, {});
  }
  clock.advance(99ms);
  (void)timers.runDue();
  EXPECT_TRUE(rtcp->take().empty());
  clock.advance(1ms);
  (void)timers.runDue();
  written = rtcp->take();
  ASSERT_EQ(countOf<RtcpNack>(written), 1u);
  EXPECT_EQ(countOf<RtcpTransportCc>(written), 1u);
  EXPECT_EQ(countOf<RtcpRr>(written), 0u) << "receiver reports come every second";
  for (const auto& m : written) {
    if (const auto* nack = std::get_if<RtcpNack>(&m)) {
      EXPECT_EQ(nack->mediaSsrc, 5u);
      EXPECT_EQ(nack->lost, (std::vector<std::uint16_t>{11}));
    }
  }
  // 4.4 s: nothing; 4.5 s: a second since the last sender report (3.5 s); by 4.6 s the
  // receiver report's second.
  clock.advance(800ms);
  (void)timers.runDue();
  written = rtcp->take();
  EXPECT_EQ(countOf<RtcpSr>(written), 0u);
  EXPECT_EQ(countOf<RtcpRr>(written), 0u);
  clock.advance(100ms);
  (void)timers.runDue();
  written = rtcp->take();
  EXPECT_EQ(countOf<RtcpSr>(written), 1u);
  std::size_t receiverReports = countOf<RtcpRr>(written);
  clock.advance(100ms);
  (void)timers.runDue();
  written = rtcp->take();
  EXPECT_EQ(receiverReports + countOf<RtcpRr>(written), 1u);
  EXPECT_EQ(countOf<RtcpSr>(written), 0u);

  // Closed interceptors send nothing more, even when their timers still run.
  ASSERT_TRUE((*chain)->close().ok());
  clock.advance(5s);
  (void)timers.runDue();
  EXPECT_TRUE(rtcp->take().empty());
}

namespace {

class AcceptingEncoder final : public video::EncoderFeedback {
 public:
  Status ForceKeyframe() override { return {}; }
  Status SetBitrate(int) override { return {}; }
};

}  // namespace

// The viewer's receiver report echoes the NTP time of our last sender report (LSR) and how long
// it held it (DLSR); the feedback controller measures the round trip against that stamp at its
// own current time. The session's clock here reads a wall-clock time that the system's wall
// clock no longer shows, as after a step of the system clock during the session (back 4 s, or
// forward an hour): the reports are stamped on the session's clock all the same, so the round
// trip is what passed on it (30 ms) less what the viewer held (20 ms).
TEST(MediaTimers, RoundTripTimesAreMeasuredOnTheClockThatStampedTheSenderReport) {
  for (const auto offset : {std::chrono::seconds(4), -std::chrono::seconds(3600)}) {
    ManualClock clock;
    const SteadyWallClock session(clock, std::chrono::system_clock::now() + offset);
    MediaEngine engine;
    ASSERT_TRUE(engine.registerDefaultCodecs().ok());
    InterceptorRegistry registry;
    ASSERT_TRUE(
        registerDefaultInterceptors(engine, registry, [session] { return session.now(); }).ok());
    auto chain = registry.build("");
    ASSERT_TRUE(chain.ok());
    MediaTimers timers(clock);
    (*chain)->useScheduler(timers);
    auto rtcp = std::make_shared<RecordingRtcpWriter>();
    (void)(*chain)->bindRTCPWriter(rtcp);
    StreamInfo local;
    local.ssrc = 77;
    local.mimeType = "video/VP8";
    local.clockRate = 90000;
    auto writer = (*chain)->bindLocalStream(&local, std::make_shared<NullWriter>());
    RtpHeader h;
    h.ssrc = 77;
    const std::vector<std::byte> payload(100, std::byte{1});
    RtpAttributes a;
    ASSERT_TRUE(writer->write(h, {{}, payload}, a).ok());
    clock.advance(1s);
    (void)timers.runDue();
    auto written = rtcp->take();
    ASSERT_EQ(countOf<RtcpSr>(written), 1u);
    const auto& sr = std::get<RtcpSr>(written.front());

    // 5 ms to the viewer, 20 ms held there, 5 ms back.
    clock.advance(30ms);
    media::RtcpReportBlock block;
    block.ssrc = 77;
    block.lastSequenceNumber = 1;
    block.lastSenderReport = static_cast<std::uint32_t>(sr.ntpTime >> 16);
    block.delaySinceLastSR = 20 * 65536 / 1000;
    video::EncoderFeedbackController controller(8000, 77);
    AcceptingEncoder encoder;
    const std::vector<media::RtcpPacket> batch{media::RtcpReceiverReport{1, {block}}};
    controller.Handle(batch, &encoder, session.now());
    const auto snapshot = controller.Snapshot(session.now());
    EXPECT_NEAR(snapshot.rttMs, 10, 0.1) << "offset " << offset.count() << " s";
    EXPECT_NE(snapshot.state, "congested");
  }
}

TEST(MediaLoop, PacketsAndTimersRunOnItsThreadAndNothingAfterStop) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::thread::id loopThread;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
    loopThread = std::this_thread::get_id();
    cv.notify_all();
  };
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return log.size() >= n; });
  };
  MediaLoop loop(clock, 4);
  EXPECT_TRUE(loop.post({{std::byte{1}}, false})) << "queued before the start";
  loop.start([&](MediaLoop::Packet& p) {
    note((p.rtcp ? "rtcp " : "rtp ") + std::to_string(std::to_integer<int>(p.data.at(0))));
  });
  ASSERT_TRUE(waitFor(1));
  loop.scheduler().every(100ms, [&] { note("tick"); });
  ASSERT_TRUE(loop.post({{std::byte{2}}, true}));
  ASSERT_TRUE(waitFor(2));
  clock.advance(100ms);
  ASSERT_TRUE(waitFor(3));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(log, (std::vector<std::string>{"rtp 1", "rtcp 2", "tick"}));
    EXPECT_NE(loopThread, std::this_thread::get_id());
  }
  loop.stop();
  EXPECT_FALSE(loop.post({{std::byte{3}}, false}));
  clock.advance(1s);
  std::lock_guard lock(mu);
  EXPECT_EQ(log.size(), 3u) << "nothing runs after stop";
}

TEST(MediaLoop, ThePacketsWaitingHoldAtMostItsBytesBound) {
  ManualClock clock;
  MediaLoop loop(clock);
  // Datagrams of 64 KiB, queued while the thread has not started: the byte bound refuses them
  // long before the 1024 packets, and a packet of one byte past it too.
  const std::vector<std::byte> big(64 * 1024, std::byte{0x80});
  std::size_t accepted = 0;
  while (accepted < 1024 && loop.post({big, false}))
    ++accepted;
  EXPECT_EQ(accepted, MediaLoop::kMaxQueuedBytes / big.size());
  EXPECT_FALSE(loop.post({{std::byte{1}}, true}));

  // Handled, they give their bytes back: once an empty packet posted after them has been
  // handled too, a whole bound's worth is taken again.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t handled = 0;
  loop.start([&](MediaLoop::Packet&) {
    std::lock_guard lock(mu);
    ++handled;
    cv.notify_all();
  });
  const auto handledAll = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return handled == n; });
  };
  ASSERT_TRUE(handledAll(accepted));
  ASSERT_TRUE(loop.post({{}, true}));
  ASSERT_TRUE(handledAll(accepted + 1));
  for (std::size_t i = 0; i < accepted; ++i)
    EXPECT_TRUE(loop.post({big, false})) << i;
  loop.stop();
}

// ---- Threads of a streaming connection ----

namespace {

using kelto::testing::settledCount;
using kelto::testing::threadCount;
using kelto::testing::threadNames;

// Threads that are not the libraries' own process-wide workers (GLib's, usrsctp's iterator),
// which start and end on their own schedule.
int ourThreadCount() {
  int n = 0;
  for (const auto& name : threadNames())
    n += name != "gmain" && name != "SCTP iterator";
  return n;
}

// What the hooks of both sides report.
struct Link {
  std::mutex mu;
  std::condition_variable_any cv;  // the relay also wakes when asked to stop
  PeerConnectionState mediaState = PeerConnectionState::New;
  std::size_t rtpAtOfferer = 0;
  bool offererReady = false;  // has the answer: candidates may go to it
  std::vector<CandidateInit> forOfferer;

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, pred);
  }
};

}  // namespace

TEST(MediaThreads, OneMediaThreadAndOneRunnerPerStreamingConnectionAndNoneAfterClose) {
  // The thread sanitizer starts a thread of its own with the process's first thread: started
  // here, it is in every count below.
  std::thread([] {}).join();
  const int atStart = threadCount();
  const int oursAtStart = ourThreadCount();
  auto config = onLoopback<PeerConnectionConfig>();
  config.offerReceiveVideo = true;
  auto offerer = PeerConnection::create(config);
  ASSERT_TRUE(offerer.ok());
  Link link;
  (*offerer)->onMedia([&](std::span<const std::byte> packet, bool rtcp) {
    if (rtcp || packet.empty()) return;
    std::lock_guard lock(link.mu);
    ++link.rtpAtOfferer;
    link.cv.notify_all();
  });
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE((*offerer)->setLocalDescription(*offer).ok());
  // The network thread (shared by every connection of the process) runs now.
  const int withNetworkThread = ourThreadCount();
  EXPECT_EQ(withNetworkThread, oursAtStart + 1);

  std::atomic<std::uint64_t> generation{0};
  const auto options = onLoopback<MediaPeerConnectionOptions>();
  auto media = newPeerConnection(
      {}, {}, {}, 4000, generation, [] { return std::int64_t{0}; }, options);
  ASSERT_TRUE(media.ok()) << media.error().message;
  // Closed before the media connection goes, on every way out: its hooks use it.
  struct CloseFirst {
    std::unique_ptr<PeerConnection>& pc;
    ~CloseFirst() {
      if (pc) pc->close();
    }
  } closeOffererFirst{*offerer};
  (*media)->connection().onLocalCandidate([&](const CandidateInit& c) {
    std::lock_guard lock(link.mu);
    link.forOfferer.push_back(c);
    link.cv.notify_all();
  });
  (*media)->onConnectionState([&](PeerConnectionState s) {
    std::lock_guard lock(link.mu);
    link.mediaState = s;
    link.cv.notify_all();
  });
  (*offerer)->onLocalCandidate(
      [&](const CandidateInit& c) { (void)(*media)->addRemoteCandidate(c); });
  RtpCodecCapability vp8{"video/VP8", 90000, 0, "", {}};
  auto track = newLocalSampleTrack(vp8, "screen", "desk");
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE((*media)->setRemoteOffer(*offer).ok());
  ASSERT_TRUE((*media)->addTrack(*track).ok());
  auto answer = (*media)->createAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  ASSERT_TRUE((*media)->setLocalDescription(*answer).ok());
  ASSERT_TRUE((*offerer)->setRemoteAnswer(*answer).ok());
  // Candidates gathered before the offerer had the answer, then the rest as they come.
  std::jthread relay([&](std::stop_token stop) {
    std::size_t sent = 0;
    for (;;) {
      std::vector<CandidateInit> batch;
      {
        std::unique_lock lock(link.mu);
        link.cv.wait(lock, stop, [&] {
          return link.forOfferer.size() > sent || link.mediaState == PeerConnectionState::Connected;
        });
        if (stop.stop_requested() || link.mediaState == PeerConnectionState::Connected) return;
        batch.assign(link.forOfferer.begin() + static_cast<std::ptrdiff_t>(sent),
                     link.forOfferer.end());
        sent = link.forOfferer.size();
      }
      for (const auto& c : batch)
        (void)(*offerer)->addRemoteCandidate(c);
    }
  });
  ASSERT_TRUE(link.waitFor([&] { return link.mediaState == PeerConnectionState::Connected; }))
      << toString((*media)->state());
  relay.join();

  // Stream key frames (a VP8 key frame header, then filler) until the offerer has RTP.
  media::ByteBuffer frame(3000);
  std::memset(frame.data(), 0x11, 3000);
  frame.data()[0] = 0x10;  // key frame, shown
  for (int i = 0; i < 200; ++i) {
    media::ByteBuffer copy(3000);
    std::memcpy(copy.data(), frame.data(), 3000);
    ASSERT_TRUE((*track)->WriteSample({std::move(copy), 33ms}).ok());
    std::lock_guard lock(link.mu);
    if (link.rtpAtOfferer > 0) break;
  }
  ASSERT_TRUE(link.waitFor([&] { return link.rtpAtOfferer > 0; }));
  // The candidate relay, joined above, may still be listed for a moment.
  const int streaming =
      settledCount(ourThreadCount, [&](int n) { return n == withNetworkThread + 2; });
  EXPECT_EQ(streaming, withNetworkThread + 2)
      << "the connection's one media thread and one pacing runner, and no timer threads: "
      << ::testing::PrintToString(threadNames());

  (*offerer)->close();
  (*media)->close();
  media->reset();
  EXPECT_EQ(settledCount(ourThreadCount, [&](int n) { return n == withNetworkThread; }),
            withNetworkThread)
      << "its media thread and runner are gone with it: "
      << ::testing::PrintToString(threadNames());
  offerer->reset();
  // GLib's own worker thread may have started with the first agent and stays for the process.
  EXPECT_LE(settledCount(threadCount, [&](int n) { return n <= atStart + 1; }), atStart + 1);
}
