// Screen pacing on an injected clock.
#include "rtc/screen_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtc/media_peer_connection.h"
#include "rtc/media_sender.h"
#include "rtc/srtp_session.h"
#include "tests/rtc/allocation_counter.h"
#include "tests/rtc/media_test_util.h"
#include "tests/rtc/pacer_rig.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

TEST(ScreenPacing, ConfiguredBitrateBounds) {
  PacerRig rig;
  EXPECT_TRUE(rig.make(0).ok());
  EXPECT_TRUE(rig.make(1000000).ok());
  auto bad = rig.make(1000001);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid screen pacing bitrate");
}

TEST(ScreenPacing, TwoPacketsGoAtOnceAndTheThirdWaitsForItsDebt) {
  PacerRig rig;
  auto pacer = rig.make(2000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  // 12-byte header + 1188 payload = 1200 marshalled, + 64 = 1264 per packet.
  ASSERT_TRUE(send(*w, 1000, 1188).ok());
  ASSERT_TRUE(send(*w, 1000, 1188).ok());
  EXPECT_TRUE(rig.waits.empty());
  ASSERT_TRUE(send(*w, 1000, 1188).ok());
  // 792 bytes of debt at 2000 kbps × 156.25 = 312500 B/s: 2.5344 ms.
  ASSERT_EQ(rig.waits.size(), 1u);
  EXPECT_EQ(rig.waits[0], std::chrono::nanoseconds(2534400));
  EXPECT_EQ(rig.sink->packets.size(), 3u);
}

TEST(ScreenPacing, TargetBelowConfiguredSlowsAndNonPositiveTargetIsIgnored) {
  struct Case {
    int configured;
    std::int64_t target;
    double bytesPerSecond;
  } cases[] = {{0, 0, 2500 * 156.25},
               {0, 1000, 1000 * 156.25},
               {2000, -5, 2000 * 156.25},
               {2000, 8000, 2000 * 156.25}};
  for (const auto& c : cases) {
    PacerRig rig;
    rig.target = c.target;
    auto pacer = rig.make(c.configured);
    ASSERT_TRUE(pacer.ok());
    auto info = videoStream();
    auto w = (*pacer)->bindLocalStream(&info, rig.sink);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(send(*w, 1000, 1188).ok());
    ASSERT_EQ(rig.waits.size(), 1u);
    auto expected = static_cast<std::int64_t>(std::ceil(792 / c.bytesPerSecond * 1e9));
    EXPECT_EQ(rig.waits[0].count(), expected) << c.configured << " " << c.target;
  }
}

// No packet leaves before the bucket allows it: each one that would put the bucket in debt
// waits for exactly that debt, and the bucket is never below zero once a packet is through.
TEST(ScreenPacing, EveryPacketWaitsForItsOwnDebt) {
  PacerRig rig;
  auto pacer = rig.make(2000);  // 312500 B/s
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  auto& interceptor = dynamic_cast<screenPacingInterceptor&>(**pacer);
  // Bucket 3000 and 1264 bytes a packet: 1736, 472, then a debt of 792 (2.53 ms), then 1264
  // (4.04 ms) for every packet after.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(send(*w, 1000, 1188).ok());
    EXPECT_GE(interceptor.tokens(), 0.0) << "packet " << i;
  }
  ASSERT_EQ(rig.waits.size(), 4u);
  EXPECT_NEAR(static_cast<double>(rig.waits[0].count()), 2534400, 1);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_NEAR(static_cast<double>(rig.waits[i].count()), 4044800, 1) << i;
  EXPECT_EQ(rig.sink->packets.size(), 6u);
}

// The pacer as the connection wires it: inside a frame's MediaBurst, what the pacer released
// is handed to the socket before each sleep, the rest when the frame is written.
TEST(ScreenPacing, BurstsLeaveBeforeThePacerSleeps) {
  std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(SrtpProfile::AeadAes128Gcm),
                                     9);
  auto session = SrtpSession::create(SrtpProfile::AeadAes128Gcm, material, true);
  ASSERT_TRUE(session.ok());
  std::vector<std::size_t> calls;
  auto sender = std::make_shared<MediaSender>();
  sender->useBurstDown([&](std::span<const std::span<const std::byte>> burst) {
    calls.push_back(burst.size());
    return burst.size();
  });
  sender->start(std::shared_ptr<SrtpSession>(std::move(*session)),
                [](std::span<const std::byte>) -> Status { return {}; });

  // The last writer hands each packet to the sender, as the connection's transport does.
  struct ToSender final : RtpWriter {
    std::shared_ptr<MediaSender> sender;
    Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes&) override {
      auto packet = marshalRtp(h, p);
      if (Status st = sender->send(packet, false); !st) return st.error();
      return packet.size();
    }
  };
  auto last = std::make_shared<ToSender>();
  last->sender = sender;

  PacerRig rig;
  std::vector<std::size_t> handedDownAtWait;
  screenPacingFactory f(
      2000, nullptr, nullptr, [&] { return rig.now; },
      flushBurstsBeforeWaiting([&](const Context&, std::chrono::nanoseconds d) -> Status {
        std::size_t n = 0;
        for (std::size_t c : calls)
          n += c;
        handedDownAtWait.push_back(n);
        rig.now += d;
        return {};
      }));
  auto pacer = f.newInterceptor("");
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, last);
  {
    MediaBurst frame;
    // As in EveryPacketWaitsForItsOwnDebt: waits before the 3rd packet and every one after.
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(send(*w, 1000, 1188, static_cast<std::uint16_t>(i)).ok());
    EXPECT_EQ(handedDownAtWait, (std::vector<std::size_t>{2, 3, 4, 5}));
  }
  EXPECT_EQ(calls, (std::vector<std::size_t>{2, 1, 1, 1, 1}));
  EXPECT_EQ(sender->sentPackets(), 6u);
}

// The pacer's work per packet allocates nothing: only a packet of a new frame records it.
TEST(ScreenPacing, PacketsOfAKnownFrameAllocateNothing) {
  struct NullWriter final : RtpWriter {
    Result<std::size_t> write(const RtpHeader&, const RtpPayload& p, RtpAttributes&) override {
      return p.size();
    }
  };
  PacerRig rig;
  auto pacer = rig.make(1000000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream("video/VP8", 3);
  auto w = (*pacer)->bindLocalStream(&info, std::make_shared<NullWriter>());
  ASSERT_TRUE(send(*w, 3000, 1188).ok());  // records the frame
  rig.waits.reserve(256);
  const std::uint64_t before = allocationCount();
  for (int i = 1; i < 200; ++i)
    ASSERT_TRUE(send(*w, 3000, 1188, static_cast<std::uint16_t>(i)).ok());
  EXPECT_EQ(allocationCount() - before, 0u);
  EXPECT_FALSE(rig.waits.empty()) << "the waits are part of it";
}

TEST(ScreenPacing, LongWaitsAreCutIntoTwentyMillisecondSlices) {
  PacerRig rig;
  auto pacer = rig.make(128);  // 20000 B/s
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  ASSERT_TRUE(send(*w, 1, 1188).ok());
  ASSERT_TRUE(send(*w, 1, 1188).ok());
  ASSERT_TRUE(send(*w, 1, 1188).ok());  // 792 bytes of debt: 39.6 ms
  ASSERT_EQ(rig.waits.size(), 2u);
  EXPECT_EQ(rig.waits[0], 20ms);
  EXPECT_EQ(rig.waits[1], std::chrono::nanoseconds(19600000));
}

TEST(ScreenPacing, OnlyVp8AndH264StreamsArePaced) {
  PacerRig rig;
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
}

TEST(ScreenPacing, AbsSendTimeStampedInTheRightProfile) {
  struct Case {
    int id;
    std::uint16_t profile;
  } cases[] = {
      {3, kOneByteProfile}, {14, kOneByteProfile}, {15, kTwoByteProfile}, {200, kTwoByteProfile}};
  for (const auto& c : cases) {
    PacerRig rig;
    auto pacer = rig.make(2000);
    ASSERT_TRUE(pacer.ok());
    auto info = videoStream("video/H264", c.id);
    auto w = (*pacer)->bindLocalStream(&info, rig.sink);
    RtpHeader h;
    h.timestamp = 5;
    RtpAttributes a;
    ASSERT_TRUE(w->write(h, {}, a).ok());
    EXPECT_FALSE(h.extension) << "the caller's header is not changed";
    auto parsed = parseRtp(rig.sink->packets.at(0));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->header.extensionProfile, c.profile) << c.id;
    const auto* e = parsed->header.findExtension(static_cast<std::uint8_t>(c.id));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->size, 3);
    std::uint32_t v = (std::to_integer<std::uint32_t>(e->data[0]) << 16) |
                      (std::to_integer<std::uint32_t>(e->data[1]) << 8) |
                      std::to_integer<std::uint32_t>(e->data[2]);
    EXPECT_EQ(v, absSendTime(rig.now));
  }
}

// A viewer that offers the playout-delay extension is asked to show each frame as soon as it
// is decoded (minimum 0) while keeping its low-latency rendering (maximum 100 ms), on every
// packet, retransmissions too; one that does not offer it gets no such extension.
TEST(ScreenPacing, PlayoutDelayOnEveryPacketWhenTheViewerOffersIt) {
  struct Case {
    int id;  // 0: not offered
    std::uint16_t profile;
  } cases[] = {{0, kOneByteProfile}, {5, kOneByteProfile}, {20, kTwoByteProfile}};
  for (const auto& c : cases) {
    PacerRig rig;
    auto pacer = rig.make(2000);
    ASSERT_TRUE(pacer.ok());
    auto info = videoStream("video/VP8", 2);
    if (c.id != 0) info.headerExtensions.push_back({kPlayoutDelayUri, c.id});
    auto w = (*pacer)->bindLocalStream(&info, rig.sink);
    ASSERT_TRUE(send(*w, 9000, 100, 1).ok());
    ASSERT_TRUE(send(*w, 9000, 100, 2).ok());
    RtpHeader h;
    h.ssrc = 1234;
    h.timestamp = 9000;
    h.sequenceNumber = 1;
    RtpAttributes resend;
    resend.retransmission = true;
    ASSERT_TRUE(w->write(h, {}, resend).ok());
    ASSERT_EQ(rig.sink->packets.size(), 3u);
    for (const auto& packet : rig.sink->packets) {
      auto parsed = parseRtp(packet);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->header.extensionProfile, c.profile) << c.id;
      ASSERT_NE(parsed->header.findExtension(2), nullptr) << "abs-send-time stays";
      const auto* e = parsed->header.findExtension(5);
      if (c.id == 0) {
        EXPECT_EQ(e, nullptr);
        continue;
      }
      e = parsed->header.findExtension(static_cast<std::uint8_t>(c.id));
      ASSERT_NE(e, nullptr) << c.id;
      const std::vector<std::byte> bytes(e->bytes().begin(), e->bytes().end());
      EXPECT_EQ(bytes, (std::vector<std::byte>{std::byte{0x00}, std::byte{0x00}, std::byte{0x0a}}))
          << c.id;
    }
  }
}

TEST(ScreenPacing, GenerationChangeDropsFramesSeenBefore) {
  PacerRig rig;
  auto pacer = rig.make(50000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  ASSERT_TRUE(send(*w, 3000, 100).ok());
  rig.generation = 1;
  auto dropped = send(*w, 3000, 100);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), kCanceled);
  ASSERT_TRUE(send(*w, 6000, 100).ok()) << "a new frame records the new generation";
  ASSERT_TRUE(send(*w, 6000, 100).ok()) << "a repeated packet of a recorded frame passes";
  auto older = send(*w, 4500, 100);
  ASSERT_FALSE(older.ok()) << "unknown and older than the newest";
  EXPECT_EQ(rig.sink->packets.size(), 3u);
  EXPECT_DOUBLE_EQ(dynamic_cast<screenPacingInterceptor&>(**pacer).tokens(),
                   3000.0 - 3 * (12 + 100 + 64))
      << "drops spend no tokens";
}

TEST(ScreenPacing, OldestTimestampIsForgottenAfter1024Frames) {
  PacerRig rig;
  auto pacer = rig.make(1000000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  for (std::uint32_t i = 0; i < 1024; ++i) {
    rig.now += 1s;  // keeps the bucket full
    ASSERT_TRUE(send(*w, 100 + i, 10).ok());
  }
  rig.now += 1s;
  ASSERT_TRUE(send(*w, 100, 10).ok()) << "still known";
  rig.now += 1s;
  ASSERT_TRUE(send(*w, 100 + 1024, 10).ok());
  rig.now += 1s;
  EXPECT_FALSE(send(*w, 100, 10).ok()) << "forgotten, and older than the newest";
  EXPECT_TRUE(send(*w, 101, 10).ok());
}

TEST(ScreenPacing, UnbindDuringAWaitFailsTheWriteAndGivesTokensBack) {
  PacerRig rig;
  auto pacer = rig.make(2000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  ASSERT_TRUE(send(*w, 1, 1188).ok());
  ASSERT_TRUE(send(*w, 1, 1188).ok());
  double before = dynamic_cast<screenPacingInterceptor&>(**pacer).tokens();
  rig.duringWait = [&] { (*pacer)->unbindLocalStream(info); };
  auto r = send(*w, 1, 1188);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCanceled);
  EXPECT_DOUBLE_EQ(dynamic_cast<screenPacingInterceptor&>(**pacer).tokens(), before);
  EXPECT_EQ(rig.sink->packets.size(), 2u);
  EXPECT_FALSE(send(*w, 2, 10).ok()) << "the unbound stream stays closed";
}

TEST(ScreenPacing, CloseFailsLaterWritesAndRebindCancelsTheOldStream) {
  PacerRig rig;
  auto pacer = rig.make(2000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto first = (*pacer)->bindLocalStream(&info, rig.sink);
  auto second = (*pacer)->bindLocalStream(&info, rig.sink);
  EXPECT_FALSE(send(*first, 1, 10).ok());
  EXPECT_TRUE(send(*second, 1, 10).ok());
  ASSERT_TRUE((*pacer)->close().ok());
  auto r = send(*second, 2, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCanceled);
}

TEST(ScreenPacing, NullHeaderIsAnError) {
  PacerRig rig;
  auto pacer = rig.make(2000);
  ASSERT_TRUE(pacer.ok());
  auto info = videoStream();
  auto w = (*pacer)->bindLocalStream(&info, rig.sink);
  RtpAttributes a;
  auto r = dynamic_cast<screenPacingInterceptor::StreamWriter&>(*w).writePacket(nullptr, {}, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "screen RTP header is nil");
}

TEST(ScreenPacing, WaitScreenPacketEndsOnCancellation) {
  auto ctx = Context::root();
  EXPECT_TRUE(waitScreenPacket(ctx, 1ns).ok());
  ctx.cancel();
  auto s = waitScreenPacket(ctx, 10s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kCanceled);
}

TEST(ScreenPacing, WaitScreenPacketWakesWhenCancelledDuringTheWait) {
  auto ctx = Context::root();
  const auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto s = waitScreenPacket(ctx, 30s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A wait that is not cancelled lasts about as long as asked.
  auto other = Context::root();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitScreenPacket(other, 2ms).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2ms);
}
