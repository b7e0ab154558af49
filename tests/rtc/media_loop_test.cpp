// The connection's media thread: the interceptors' timers on an injected clock (armed only for
// the streams that need them), round-trip times on the clock of the sender reports, NACKs
// answered while the streaming thread waits in the pacer, and the threads a streaming
// connection adds.
#include "rtc/media_loop.h"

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
#include "rtc/media_peer_connection.h"
#include "rtc/nack.h"
#include "rtc/screen_pacing.h"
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

// ---- NACKs and the pacer ----

namespace {

// Logs what reaches the network, in order, from any thread.
class OrderedWriter final : public RtpWriter {
 public:
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes& a) override {
    auto bytes = marshalRtp(h, p);
    std::lock_guard lock(mu);
    log.push_back((a.retransmission ? "resent " : "sent ") + std::to_string(h.sequenceNumber));
    packets.push_back(std::move(bytes));
    return packets.back().size();
  }
  void note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::vector<std::byte>> packets;
};

// The screen pacer nearest `network`, a NACK responder above it, and one stream bound through
// them (SSRC 1234, NACK feedback; the abs-send-time extension when asked for).
struct PacedStream {
  PacedStream(screenPacingFactory& factory, std::shared_ptr<OrderedWriter> network,
              std::string mimeType, bool absSendTime)
      : chain(interceptors(factory)) {
    info.ssrc = 1234;
    info.mimeType = std::move(mimeType);
    info.clockRate = 90000;
    info.rtcpFeedback = {"nack"};
    if (absSendTime) info.headerExtensions = {{kAbsSendTimeUri, 2}};
    writer = chain.bindLocalStream(&info, std::move(network));
    rtcp = chain.bindRTCPReader(nullptr);
  }
  static std::vector<std::unique_ptr<Interceptor>> interceptors(screenPacingFactory& factory) {
    std::vector<std::unique_ptr<Interceptor>> list;
    auto pacer = factory.newInterceptor("");
    EXPECT_TRUE(pacer.ok());
    if (pacer.ok()) list.push_back(std::move(*pacer));
    list.push_back(std::make_unique<NackResponderInterceptor>());
    return list;
  }
  InterceptorChain chain;
  StreamInfo info;
  std::shared_ptr<RtpWriter> writer;
  std::shared_ptr<RtcpReader> rtcp;
};

}  // namespace

TEST(ScreenPacing, ANackArrivingDuringALongWaitIsAnsweredBeforeTheWaitEnds) {
  auto network = std::make_shared<OrderedWriter>();
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  bool answered = false;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::vector<std::chrono::nanoseconds> waits;
  screenPacingFactory factory(
      2000, {}, {}, [&] { return now; },
      [&](const Context&, std::chrono::nanoseconds d) -> Status {
        waits.push_back(d);
        {
          std::unique_lock lock(mu);
          waiting = true;
          cv.notify_all();
          // Held until the NACK is answered (the bound only keeps a broken pacer from hanging
          // the test: it then fails on the order below).
          (void)cv.wait_for(lock, 30s, [&] { return answered; });
        }
        network->note("wait ends");
        now += d;
        return {};
      });
  PacedStream stream(factory, network, "video/VP8", true);
  const auto& writer = stream.writer;
  const auto& rtcp = stream.rtcp;

  // The streaming thread: three packets of 1272 bytes (1188 payload, 20 header with the
  // abs-send-time extension, 64 overhead) at 2000 kbps; the third waits 2.61 ms.
  std::jthread streaming([&] {
    static const std::vector<std::byte> body(1188, std::byte{7});
    RtpHeader h;
    h.ssrc = 1234;
    h.timestamp = 9000;
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
      h.sequenceNumber = seq;
      RtpAttributes a;
      EXPECT_TRUE(writer->write(h, {{}, body}, a).ok()) << seq;
    }
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting; });
  }
  // The media thread's part, here: the NACK goes through the chain while the pacer sleeps.
  const std::vector<RtcpMessage> nack{RtcpNack{1, 1234, {1}}};
  rtcp->read({}, nack);
  {
    std::lock_guard lock(mu);
    answered = true;
    cv.notify_all();
  }
  streaming.join();

  std::lock_guard lock(network->mu);
  EXPECT_EQ(network->log, (std::vector<std::string>{"sent 1", "sent 2", "resent 1", "wait ends",
                                                    "wait ends", "sent 3"}));
  ASSERT_EQ(network->packets.size(), 4u);
  EXPECT_EQ(network->packets[2], network->packets[0])
      << "the same bytes, abs-send-time stamped as it leaves";
  // The resent bytes are charged to the bucket: the third packet waits for them too.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::chrono::nanoseconds(2611200));
  EXPECT_EQ(waits[1], std::chrono::nanoseconds(4070400));
}

TEST(ScreenPacing, RetransmissionsOfFramesBeforeAnEncoderRestartAreNotSent) {
  auto network = std::make_shared<OrderedWriter>();
  std::atomic<std::uint64_t> generation{0};
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  screenPacingFactory factory(
      100000, {}, [&] { return generation.load(); }, [&] { return now; },
      [&](const Context&, std::chrono::nanoseconds d) -> Status {
        now += d;
        return {};
      });
  PacedStream stream(factory, network, "video/H264", false);
  const auto& writer = stream.writer;
  const auto& rtcp = stream.rtcp;
  const std::vector<std::byte> body(500, std::byte{3});
  auto send = [&](std::uint16_t seq, std::uint32_t ts) {
    RtpHeader h;
    h.ssrc = 1234;
    h.sequenceNumber = seq;
    h.timestamp = ts;
    RtpAttributes a;
    return writer->write(h, {{}, body}, a);
  };
  ASSERT_TRUE(send(1, 0xfffffc00).ok());
  ASSERT_TRUE(send(2, 0xfffffc00).ok());
  generation = 1;  // the encoder restarts: frames from before are dropped, resent or not
  EXPECT_FALSE(send(3, 0xfffffc00).ok());
  std::vector<RtcpMessage> nack{RtcpNack{1, 1234, {1}}};
  rtcp->read({}, nack);
  ASSERT_TRUE(send(4, 0x200).ok()) << "the new encoder's first frame (timestamps wrapped)";
  nack = {RtcpNack{1, 1234, {2, 4}}};
  rtcp->read({}, nack);
  std::lock_guard lock(network->mu);
  EXPECT_EQ(network->log, (std::vector<std::string>{"sent 1", "sent 2", "sent 4", "resent 4"}));
}

// SRTP protects a packet under its sequence number: a retransmission with other bytes than the
// original (a newer abs-send-time) would be protected under the same index with other data,
// which with AES-GCM reuses a nonce. The resent packet must be the original, byte for byte.
TEST(ScreenPacing, ARetransmissionLeavesWithTheOriginalsBytesLaterToo) {
  auto network = std::make_shared<OrderedWriter>();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  screenPacingFactory factory(
      100000, {}, {}, [&] { return now; },
      [&](const Context&, std::chrono::nanoseconds d) -> Status {
        now += d;
        return {};
      });
  PacedStream stream(factory, network, "video/VP8", true);
  const auto& writer = stream.writer;
  const auto& rtcp = stream.rtcp;
  const std::vector<std::byte> body(900, std::byte{5});
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    RtpHeader h;
    h.ssrc = 1234;
    h.sequenceNumber = seq;
    h.timestamp = 3000u * seq;
    RtpAttributes a;
    ASSERT_TRUE(writer->write(h, {{}, body}, a).ok());
    now += std::chrono::milliseconds(70);
  }
  const std::vector<RtcpMessage> nack{RtcpNack{1, 1234, {1, 3}}};
  rtcp->read({}, nack);
  std::lock_guard lock(network->mu);
  ASSERT_EQ(network->log,
            (std::vector<std::string>{"sent 1", "sent 2", "sent 3", "resent 1", "resent 3"}));
  EXPECT_EQ(network->packets[3], network->packets[0]);
  EXPECT_EQ(network->packets[4], network->packets[2]);
}

// A viewer that keeps asking for packets it never gets (the network drops them again) must
// not hold the picture back: retransmissions borrow from the bucket at most kScreenResendDebt
// bytes before the streaming thread's next packet pays it back.
TEST(ScreenPacing, AStormOfNacksBorrowsABoundedDebt) {
  auto network = std::make_shared<OrderedWriter>();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::vector<std::chrono::nanoseconds> waits;
  screenPacingFactory factory(
      2000, {}, {}, [&] { return now; },
      [&](const Context&, std::chrono::nanoseconds d) -> Status {
        waits.push_back(d);
        now += d;
        return {};
      });
  PacedStream stream(factory, network, "video/VP8", true);
  const std::vector<std::byte> body(1188, std::byte{6});
  auto send = [&](std::uint16_t seq) {
    RtpHeader h;
    h.ssrc = 1234;
    h.sequenceNumber = seq;
    h.timestamp = 3000;
    RtpAttributes a;
    return stream.writer->write(h, {{}, body}, a);
  };
  for (std::uint16_t seq = 1; seq <= 10; ++seq)
    ASSERT_TRUE(send(seq).ok());
  const std::vector<RtcpMessage> nack{RtcpNack{1, 1234, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  for (int i = 0; i < 10; ++i)
    stream.rtcp->read({}, nack);
  const auto resent = [&] {
    std::lock_guard lock(network->mu);
    return std::count_if(network->log.begin(), network->log.end(),
                         [](const std::string& l) { return l.starts_with("resent"); });
  };
  // 1208 bytes each with the extension, 64 more of overhead: 9 fit in 12000.
  EXPECT_EQ(resent(), 9);
  waits.clear();
  ASSERT_TRUE(send(11).ok());
  // The next packet pays the debt back at once: 9 × 1272 bytes, its own 1272 and what the
  // earlier packets left owing (under a bucket), at 312.5 bytes a millisecond (2000 kbps and a
  // quarter). All ten rounds answered in full would have owed ten times as much.
  std::chrono::nanoseconds waited{};
  for (auto w : waits)
    waited += w;
  EXPECT_GT(waited, std::chrono::milliseconds(36));
  EXPECT_LE(waited, std::chrono::milliseconds(52));
  stream.rtcp->read({}, nack);
  EXPECT_EQ(resent(), 18) << "the debt was paid back: retransmissions go on";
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

TEST(MediaThreads, OneMediaThreadPerStreamingConnectionAndNoneAfterClose) {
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
  const int streaming = ourThreadCount();
  EXPECT_EQ(streaming, withNetworkThread + 1)
      << "the connection's one media thread, and no timer threads: "
      << ::testing::PrintToString(threadNames());

  (*offerer)->close();
  (*media)->close();
  media->reset();
  EXPECT_EQ(settledCount(ourThreadCount, [&](int n) { return n == withNetworkThread; }),
            withNetworkThread)
      << "its media thread is gone with it: " << ::testing::PrintToString(threadNames());
  offerer->reset();
  // GLib's own worker thread may have started with the first agent and stays for the process.
  EXPECT_LE(settledCount(threadCount, [&](int n) { return n <= atStart + 1; }), atStart + 1);
}
