// The screen pacer's writer and runner: which streams are paced, the frame bookkeeping that
// refuses stale frames at once, the extensions packets leave with, the bound on frames waiting,
// and NACK answers through the same queue.
#include "rtc/media/screen_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "rtc/media/nack.h"
#include "rtc/media/sample_track.h"

namespace kelto::rtc {
namespace {

using namespace std::chrono_literals;

// What reaches the network, from the runner's thread.
class Sink final : public RtpWriter {
 public:
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes& a) override {
    auto bytes = marshalRtp(h, p);
    std::lock_guard lock(mu_);
    log_.push_back((a.retransmission ? "resent " : "sent ") + std::to_string(h.sequenceNumber));
    packets_.push_back(std::move(bytes));
    cv_.notify_all();
    return packets_.back().size();
  }
  // The first n packets, once they have left (a broken pacer fails the test after 30 s).
  std::vector<std::vector<std::byte>> await(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return packets_.size() >= n; }));
    return packets_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<std::vector<std::byte>> packets_;
};

// The pacer on a wall clock that only its runner's waits move.
struct Rig {
  std::atomic<std::int64_t> nowNs{std::int64_t{1700000000} * 1000000000};
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::function<Status(const Context&)> holdWait;  // runs inside each wait when set

  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(nowNs.load())));
  }
  Result<std::unique_ptr<Interceptor>> make(int kbps) {
    screenPacingFactory f(
        kbps, nullptr, [this] { return generation.load(); }, [this] { return now(); },
        [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
          if (holdWait) {
            if (Status st = holdWait(ctx); !st) return st;
          }
          nowNs += d.count();
          return {};
        });
    return f.newInterceptor("");
  }
};

StreamInfo videoStream(std::string mime = "video/VP8") {
  StreamInfo info;
  info.ssrc = 1234;
  info.mimeType = std::move(mime);
  info.clockRate = 90000;
  info.rtcpFeedback = {"nack"};
  return info;
}

Result<std::size_t> send(RtpWriter& w, std::uint32_t ts, std::size_t payload, std::uint16_t seq,
                         bool marker = true) {
  static const std::vector<std::byte> buffer(2000, std::byte{7});
  RtpHeader h;
  h.ssrc = 1234;
  h.timestamp = ts;
  h.sequenceNumber = seq;
  h.marker = marker;
  RtpAttributes a;
  return w.write(h, {{}, std::span(buffer).first(payload)}, a);
}

TEST(ScreenPacing, ConfiguredBitrateBoundsAndWhichStreamsArePaced) {
  Rig rig;
  EXPECT_TRUE(rig.make(0).ok());
  EXPECT_TRUE(rig.make(1000000).ok());
  auto bad = rig.make(1000001);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid screen pacing bitrate");

  auto pacer = rig.make(2000);
  ASSERT_TRUE(pacer.ok());
  for (const char* mime : {"video/vp8", "VIDEO/H264", "video/VP8"}) {
    auto info = videoStream(mime);
    EXPECT_NE((*pacer)->bindLocalStream(&info, rig.sink), rig.sink) << mime;
  }
  for (const char* mime : {"audio/opus", "video/VP9", ""}) {
    auto info = videoStream(mime);
    EXPECT_EQ((*pacer)->bindLocalStream(&info, rig.sink), rig.sink) << mime;
  }
  EXPECT_EQ((*pacer)->bindLocalStream(nullptr, rig.sink), rig.sink);
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  RtpAttributes a;
  auto r = dynamic_cast<screenPacingInterceptor::StreamWriter&>(*w).writePacket(nullptr, {}, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "screen RTP header is nil");
}

// The frame bookkeeping answers at once: a packet of a frame first seen before the media
// generation changed, or of an unknown frame older than the newest, is refused by the write.
TEST(ScreenPacing, StaleFramesAreRefusedByTheWrite) {
  Rig rig;
  auto pacer = rig.make(50000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  ASSERT_TRUE(send(*w, 3000, 100, 1).ok());
  rig.generation = 1;
  auto dropped = send(*w, 3000, 100, 2);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), kCanceled);
  ASSERT_TRUE(send(*w, 6000, 100, 2).ok()) << "a new frame records the new generation";
  ASSERT_TRUE(send(*w, 6000, 100, 3).ok()) << "a repeated packet of a recorded frame passes";
  EXPECT_FALSE(send(*w, 4500, 100, 4).ok()) << "unknown and older than the newest";
  const auto sent = rig.sink->await(3);
  EXPECT_EQ(rig.sink->log(), (std::vector<std::string>{"sent 1", "sent 2", "sent 3"}));

  // After 1024 frames the oldest timestamp is forgotten; a late packet of it is then refused.
  for (std::uint32_t i = 0; i < 1024; ++i)
    ASSERT_TRUE(send(*w, 10000 + i, 10, static_cast<std::uint16_t>(10 + i)).ok());
  EXPECT_TRUE(send(*w, 10000, 10, 2000).ok()) << "still known";
  ASSERT_TRUE(send(*w, 10000 + 1024, 10, 2001).ok());
  EXPECT_FALSE(send(*w, 10000, 10, 2002).ok()) << "forgotten, and older than the newest";
  EXPECT_TRUE(send(*w, 10001, 10, 2003).ok());
}

// An encoder restart while a frame is being written: the pacer refuses the rest of the frame,
// and the next frame goes on from the last sequence number given. A number given to a packet
// that never left would be a hole no retransmission can fill.
TEST(ScreenPacing, PacketsThePacerRefusesLeaveNoHoleInTheSequence) {
  Rig rig;
  auto pacer = rig.make(1000000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  // The capture restarts (a new media generation) once the frame's first packet is written.
  struct RestartAfterFirst final : RtpWriter {
    std::shared_ptr<RtpWriter> next;
    std::atomic<std::uint64_t>* generation = nullptr;
    int written = 0;
    Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes& a) override {
      auto n = next->write(h, p, a);
      if (++written == 1) ++*generation;
      return n;
    }
  };
  auto restart = std::make_shared<RestartAfterFirst>();
  restart->next = w;
  restart->generation = &rig.generation;
  auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
  ASSERT_TRUE(track.ok());
  (*track)->bind(info.ssrc, 96, restart, 100, 0);
  // Zeroed frames: a VP8 key frame's first byte, so that the bound track lets them out.
  const auto keyFrame = [](std::size_t size) {
    media::ByteBuffer b(size);
    std::memset(b.data(), 0, size);
    return b;
  };
  auto refused = (*track)->WriteSample({keyFrame(3000), 33ms});
  ASSERT_FALSE(refused.ok()) << "the rest of the old frame does not leave";
  EXPECT_EQ(refused.error(), kCanceled);
  ASSERT_TRUE((*track)->WriteSample({keyFrame(100), 33ms}).ok());
  const auto sent = rig.sink->await(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(parseRtp(sent[0])->header.sequenceNumber, 100);
  EXPECT_EQ(parseRtp(sent[1])->header.sequenceNumber, 101) << "no hole";
}

// Every packet leaves with the abs-send-time extension (stamped when it leaves) and, when the
// viewer offers it, the playout delay, in the profile their ids need; the caller's header is
// not changed.
TEST(ScreenPacing, PacketsLeaveWithTheirExtensionsInTheRightProfile) {
  struct Case {
    int absId;
    int playoutId;  // 0: not offered
    std::uint16_t profile;
  } cases[] = {{3, 0, kOneByteProfile},   {14, 0, kOneByteProfile}, {15, 0, kTwoByteProfile},
               {200, 0, kTwoByteProfile}, {2, 5, kOneByteProfile},  {2, 20, kTwoByteProfile}};
  for (const auto& c : cases) {
    Rig rig;
    auto pacer = rig.make(2000);
    ASSERT_TRUE(pacer.ok());
    auto info = videoStream("video/H264");
    info.headerExtensions = {{kTransportCcUri, 1}, {kAbsSendTimeUri, c.absId}};
    if (c.playoutId != 0) info.headerExtensions.push_back({kPlayoutDelayUri, c.playoutId});
    auto w = (*pacer)->bindLocalStream(&info, rig.sink);
    RtpHeader h;
    h.timestamp = 5;
    h.marker = true;
    RtpAttributes a;
    ASSERT_TRUE(w->write(h, {}, a).ok());
    EXPECT_FALSE(h.extension) << "the caller's header is not changed";
    auto parsed = parseRtp(rig.sink->await(1).at(0));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->header.extensionProfile, c.profile) << c.absId << " " << c.playoutId;
    const auto* e = parsed->header.findExtension(static_cast<std::uint8_t>(c.absId));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->size, 3);
    const std::uint32_t v = (std::to_integer<std::uint32_t>(e->data[0]) << 16) |
                            (std::to_integer<std::uint32_t>(e->data[1]) << 8) |
                            std::to_integer<std::uint32_t>(e->data[2]);
    EXPECT_EQ(v, absSendTime(rig.now()));
    const auto* delay = parsed->header.findExtension(static_cast<std::uint8_t>(c.playoutId));
    if (c.playoutId == 0) continue;
    ASSERT_NE(delay, nullptr);
    const std::vector<std::byte> bytes(delay->bytes().begin(), delay->bytes().end());
    EXPECT_EQ(bytes, (std::vector<std::byte>{std::byte{0x00}, std::byte{0x00}, std::byte{0x0a}}));
  }
}

// The streaming thread does not wait for the bucket, only for room: with the runner held (a
// socket that takes nothing, say), two frames wait and the writer of a third waits for room
// until its stream is unbound, which fails that write; the close of the interceptor ends the
// rest.
TEST(ScreenPacing, AThirdFrameWaitsForRoomUntilItsStreamIsUnbound) {
  Rig rig;
  std::mutex mu;
  std::condition_variable_any cv;
  bool held = false;
  rig.holdWait = [&](const Context& ctx) -> Status {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, ctx.token(), [] { return false; });
    return kCanceled;
  };
  auto pacer = rig.make(128);  // the third packet of a frame waits 39.6 ms
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  for (std::uint16_t seq = 1; seq <= 3; ++seq)
    ASSERT_TRUE(send(*w, 1000, 1188, seq, seq == 3).ok());
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  ASSERT_TRUE(send(*w, 2000, 100, 4).ok()) << "the second frame is queued at once";
  Result<std::size_t> third = std::size_t{0};
  std::jthread writer([&] { third = send(*w, 3000, 100, 5); });
  // The writer is waiting for room (it cannot return before): unbind the stream.
  (*pacer)->unbindLocalStream(info);
  writer.join();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), kCanceled);
  EXPECT_EQ(rig.sink->log(), (std::vector<std::string>{"sent 1", "sent 2"}));
  ASSERT_TRUE((*pacer)->close().ok());
  EXPECT_FALSE(send(*w, 4000, 100, 6).ok()) << "closed";
}

// A NACK answer goes through the pacer's queue ahead of media, with the bytes the original
// left with (SRTP protects it under the same index: other bytes would reuse an AES-GCM
// nonce), and not for frames of an encoder since restarted. (9 was never sent: the history
// does not ask for it.)
TEST(ScreenPacing, NackAnswersLeaveThroughTheQueueWithTheOriginalsBytes) {
  Rig rig;
  auto pacer = rig.make(100000);
  ASSERT_TRUE(pacer.ok());
  std::vector<std::unique_ptr<Interceptor>> list;
  list.push_back(std::move(*pacer));
  list.push_back(std::make_unique<NackResponderInterceptor>());
  auto* pacing = dynamic_cast<screenPacingInterceptor*>(list[0].get());
  InterceptorChain chain(std::move(list));
  auto info = videoStream();
  info.headerExtensions = {{kAbsSendTimeUri, 2}};
  auto w = chain.bindLocalStream(&info, rig.sink);
  auto rtcp = chain.bindRTCPReader(nullptr);
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(send(*w, 3000u * seq, 900, seq).ok());
    (void)rig.sink->await(seq);
    rig.nowNs += 70000000;
  }
  std::vector<RtcpMessage> nack{RtcpNack{1, 1234, {1, 3, 9}}};
  rtcp->read({}, nack);
  auto sent = rig.sink->await(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], sent[0]);
  EXPECT_EQ(sent[4], sent[2]);
  rig.generation = 1;
  nack = {RtcpNack{1, 1234, {2}}};
  rtcp->read({}, nack);
  ASSERT_TRUE(send(*w, 20000, 900, 4).ok()) << "the new encoder's first frame";
  (void)rig.sink->await(6);
  EXPECT_EQ(rig.sink->log(), (std::vector<std::string>{"sent 1", "sent 2", "sent 3", "resent 1",
                                                       "resent 3", "sent 4"}));
  const auto counters = pacing->counters();
  EXPECT_EQ(counters.resent, 2u);
  EXPECT_EQ(counters.resendStale, 1u) << "2 is of the encoder before the restart";
  (void)chain.close();
}

TEST(ScreenPacing, WaitScreenPacketEndsOnCancellation) {
  auto ctx = Context::root();
  EXPECT_TRUE(waitScreenPacket(ctx, 1ns).ok());
  EXPECT_TRUE(waitScreenPacket(ctx, 1ms).ok());
  ctx.cancel();
  for (auto d : {std::chrono::nanoseconds(1), std::chrono::nanoseconds(10ms),
                 std::chrono::nanoseconds(10s)}) {
    auto s = waitScreenPacket(ctx, d);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kCanceled);
  }
}

// A wait longer than a pacing wait ends when its context is cancelled, not at its end.
TEST(ScreenPacing, WaitScreenPacketWakesWhenCancelledDuringALongWait) {
  auto ctx = Context::root();
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::jthread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
    ctx.cancel();
  });
  {
    std::lock_guard lock(mu);
    started = true;
  }
  cv.notify_all();
  auto s = waitScreenPacket(ctx, 3600s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kCanceled);
}

}  // namespace
}  // namespace kelto::rtc
