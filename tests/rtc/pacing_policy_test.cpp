// The screen pacer's policy on a ManualClock: the bucket's schedule, retransmissions ahead of
// media and through the bucket, what is dropped and counted, and the bound on queued frames.
#include "rtc/media/pacing_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "base/clock.h"

namespace kelto::rtc {
namespace {

using namespace std::chrono_literals;

struct Rig {
  ManualClock clock;
  SteadyWallClock wall{clock,
                       std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  std::uint64_t generation = 0;
  std::int64_t target = 0;
  std::shared_ptr<PacedStream> stream = std::make_shared<PacedStream>(2, nullptr);
  std::vector<std::byte> body = std::vector<std::byte>(1188, std::byte{7});

  PacingPolicy make(int kbps) {
    PacingPolicy::Config c;
    c.configuredKbps = kbps;
    c.targetKbps = [this] { return target; };
    c.generation = [this] { return generation; };
    c.now = [this] { return wall.now(); };
    return PacingPolicy(std::move(c));
  }
  // A packet of `payload` bytes with a 12-byte header and no extension: cost payload + 76.
  PacedPacket packet(std::uint16_t seq, std::size_t payload = 1188, std::uint32_t ts = 9000) {
    PacedPacket p;
    p.stream = stream;
    p.header.ssrc = 1234;
    p.header.sequenceNumber = seq;
    p.header.timestamp = ts;
    p.epoch = generation;
    p.setPayload({{}, std::span(body).first(payload)}, nullptr);
    p.cost = static_cast<double>(p.header.marshalSize() + payload + kScreenPacketOverhead);
    return p;
  }
  std::vector<PacedPacket> frame(std::uint16_t first, int count, std::size_t payload = 1188) {
    std::vector<PacedPacket> f;
    for (int i = 0; i < count; ++i)
      f.push_back(packet(static_cast<std::uint16_t>(first + i), payload));
    return f;
  }
  // Runs the policy as its runner does, on the manual clock: takes what may leave, advances to
  // the next send time; returns each packet's sequence number and the time it left.
  struct Left {
    std::uint16_t seq;
    bool resent;
    Duration at;
  };
  std::vector<Left> drain(PacingPolicy& policy) {
    std::vector<Left> out;
    const TimePoint start = clock.now();
    std::vector<PacedPacket> batch;
    for (int guard = 0; guard < 100000; ++guard) {
      policy.takeReady(batch);
      for (auto& p : batch)
        out.push_back({p.header.sequenceNumber, p.retransmission, clock.now() - start});
      batch.clear();
      auto next = policy.nextSendTime();
      if (!next) break;
      const auto d = *next - wall.now();
      if (d > Duration::zero()) clock.advance(std::chrono::duration_cast<Duration>(d));
    }
    return out;
  }
};

std::int64_t ns(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The bucket: 3000 bytes, full at the start, 125 % of the smaller of the configured bitrate
// and a positive target, each packet charged its marshalled size and 64 bytes, leaving as soon
// as its own debt is repaid, never waiting more than 20 ms between looks.
TEST(PacingPolicy, TheBucketsScheduleFollowsTheRate) {
  struct Case {
    const char* what;
    int configured;
    std::int64_t target;
    int packets;
    std::vector<std::int64_t> leaveNs;  // when each packet leaves
  } cases[] = {
      // 1264 bytes each at 312500 B/s: 3000 → 1736 → 472, then 792 bytes of debt (2.5344 ms),
      // then 1264 (4.0448 ms) for every packet after.
      {"2000 kbps", 2000, 0, 6, {0, 0, 2534400, 6579200, 10624000, 14668800}},
      {"a lower target slows it", 2000, 1000, 3, {0, 0, 5068800}},
      {"a higher target is ignored", 2000, 8000, 3, {0, 0, 2534400}},
      {"a non-positive target is ignored", 2000, -5, 3, {0, 0, 2534400}},
      // 20000 B/s: 39.6 ms of debt, seen in two looks.
      {"128 kbps", 128, 0, 3, {0, 0, 39600000}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.target = c.target;
    PacingPolicy policy = rig.make(c.configured);
    auto f = rig.frame(1, c.packets);
    ASSERT_TRUE(policy.enqueueFrame(f));
    const auto left = rig.drain(policy);
    ASSERT_EQ(left.size(), static_cast<std::size_t>(c.packets)) << c.what;
    for (std::size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(left[i].seq, i + 1) << c.what;
      EXPECT_NEAR(static_cast<double>(ns(left[i].at)), static_cast<double>(c.leaveNs[i]), 2)
          << c.what << ", packet " << i;
    }
    EXPECT_EQ(policy.counters().sent, static_cast<std::uint64_t>(c.packets));
  }
}

TEST(PacingPolicy, LongDebtsAreLookedAtEveryTwentyMilliseconds) {
  Rig rig;
  PacingPolicy policy = rig.make(128);
  auto f = rig.frame(1, 3);
  ASSERT_TRUE(policy.enqueueFrame(f));
  std::vector<PacedPacket> batch;
  policy.takeReady(batch);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(*policy.nextSendTime() - rig.wall.now(), 20ms);
  rig.clock.advance(20ms);
  EXPECT_EQ(ns(*policy.nextSendTime() - rig.wall.now()), 19600000);
}

// abs-send-time is stamped when a packet leaves, the same for all that leave at one moment; a
// retransmission carries the stamp its original left with, so its bytes are the original's.
TEST(PacingPolicy, StampedAsItLeavesAndResentWithTheOriginalsStamp) {
  Rig rig;
  PacingPolicy policy = rig.make(2000);
  auto f = rig.frame(1, 3);
  for (auto& p : f)
    ASSERT_TRUE(p.header.setExtension(2, std::array<std::byte, 3>{}).ok());
  ASSERT_TRUE(policy.enqueueFrame(f));
  std::vector<PacedPacket> out;
  policy.takeReady(out);
  const auto stampOf = [](const PacedPacket& p) {
    const auto* e = p.header.findExtension(2);
    return e == nullptr ? ~0u
                        : (std::to_integer<std::uint32_t>(e->data[0]) << 16) |
                              (std::to_integer<std::uint32_t>(e->data[1]) << 8) |
                              std::to_integer<std::uint32_t>(e->data[2]);
  };
  ASSERT_EQ(out.size(), 2u);
  const std::uint32_t first = absSendTime(rig.wall.now());
  EXPECT_EQ(stampOf(out[0]), first);
  EXPECT_EQ(stampOf(out[1]), first);
  rig.clock.advance(*policy.nextSendTime() - rig.wall.now());
  policy.takeReady(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(stampOf(out[2]), absSendTime(rig.wall.now()));
  EXPECT_NE(stampOf(out[2]), first);

  rig.clock.advance(1s);
  auto again = rig.packet(1);
  ASSERT_TRUE(again.header.setExtension(2, std::array<std::byte, 3>{}).ok());
  ASSERT_TRUE(policy.enqueueRetransmission(std::move(again)));
  policy.takeReady(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[3].retransmission);
  EXPECT_EQ(stampOf(out[3]), first) << "the original's stamp, a second later";
}

// A NACK answer goes ahead of the media waiting, and waits for the bucket like any packet.
TEST(PacingPolicy, RetransmissionsLeaveAheadOfMediaThroughTheBucket) {
  Rig rig;
  PacingPolicy policy = rig.make(2000);
  auto f = rig.frame(1, 2);
  ASSERT_TRUE(policy.enqueueFrame(f));
  std::vector<PacedPacket> out;
  policy.takeReady(out);  // 1 and 2 leave; 472 tokens left
  auto next = rig.frame(3, 3);
  ASSERT_TRUE(policy.enqueueFrame(next));
  ASSERT_TRUE(policy.enqueueRetransmission(rig.packet(1)));
  ASSERT_TRUE(policy.enqueueRetransmission(rig.packet(2)));
  const auto left = rig.drain(policy);
  ASSERT_EQ(left.size(), 5u);
  const std::uint16_t order[] = {1, 2, 3, 4, 5};
  const bool resent[] = {true, true, false, false, false};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(left[i].seq, order[i]) << i;
    EXPECT_EQ(left[i].resent, resent[i]) << i;
  }
  EXPECT_NEAR(static_cast<double>(ns(left[0].at)), 2534400, 2)
      << "the first retransmission waits for its debt";
  EXPECT_NEAR(static_cast<double>(ns(left[1].at)), 2534400 + 4044800, 2);
  EXPECT_EQ(policy.counters().resent, 2u);
}

// A viewer that asks for every packet of a frame ten times over: each packet is sent again
// once, through the bucket (at its rate, not in one burst), and every request that is not
// answered is counted.
TEST(PacingPolicy, ANackStormSendsEachRequestedPacketOnceThroughTheBucket) {
  Rig rig;
  PacingPolicy policy = rig.make(2000);
  auto f = rig.frame(1, 10);
  ASSERT_TRUE(policy.enqueueFrame(f));
  (void)rig.drain(policy);
  rig.clock.advance(1s);  // the bucket is full again
  for (int round = 0; round < 10; ++round) {
    for (std::uint16_t seq = 1; seq <= 10; ++seq)
      (void)policy.enqueueRetransmission(rig.packet(seq));
    (void)policy.enqueueRetransmission(rig.packet(77));  // never sent
  }
  const auto left = rig.drain(policy);
  ASSERT_EQ(left.size(), 10u);
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].seq, i + 1);
    EXPECT_TRUE(left[i].resent);
  }
  // Two from the full bucket, then one every 4.0448 ms: no faster than media.
  EXPECT_NEAR(static_cast<double>(ns(left[9].at)), 2534400 + 7 * 4044800, 8);
  const auto& c = policy.counters();
  EXPECT_EQ(c.resent, 10u);
  EXPECT_EQ(c.resendDuplicate, 90u);
  EXPECT_EQ(c.resendUnknown, 10u);
  // Once left, a packet asked for again is sent again.
  EXPECT_TRUE(policy.enqueueRetransmission(rig.packet(4)));
}

TEST(PacingPolicy, WhatCannotLeaveIsDroppedAndCounted) {
  struct Case {
    const char* what;
    std::size_t maxResends;
    void (*act)(Rig&, PacingPolicy&);
    std::uint64_t PacingPolicy::Counters::*counter;
    std::uint64_t expected;
  } cases[] = {
      {"a retransmission of a frame before an encoder restart, asked after it", 16,
       [](Rig& r, PacingPolicy& p) {
         r.generation = 1;
         (void)p.enqueueRetransmission(r.packet(1));
       },
       &PacingPolicy::Counters::resendStale, 1},
      {"a retransmission queued before the restart, leaving after it", 16,
       [](Rig& r, PacingPolicy& p) {
         auto f = r.frame(10, 3);  // uses the bucket up
         (void)p.enqueueFrame(f);
         std::vector<PacedPacket> out;
         p.takeReady(out);
         (void)p.enqueueRetransmission(r.packet(1));
         r.generation = 1;
       },
       &PacingPolicy::Counters::resendStale, 1},
      {"a packet not yet sent", 16,
       [](Rig& r, PacingPolicy& p) { (void)p.enqueueRetransmission(r.packet(500)); },
       &PacingPolicy::Counters::resendUnknown, 1},
      {"a packet forgotten (1024 sent since)", 16,
       [](Rig& r, PacingPolicy& p) {
         for (int k = 0; k < 4; ++k) {
           auto f = r.frame(static_cast<std::uint16_t>(2 + 256 * k), 256, 10);
           (void)p.enqueueFrame(f);
           (void)r.drain(p);
         }
         (void)p.enqueueRetransmission(r.packet(1));
       },
       &PacingPolicy::Counters::resendUnknown, 1},
      {"a retransmission asked for again while it waits", 16,
       [](Rig& r, PacingPolicy& p) {
         (void)p.enqueueRetransmission(r.packet(1));
         (void)p.enqueueRetransmission(r.packet(1));
       },
       &PacingPolicy::Counters::resendDuplicate, 1},
      {"media of a stream unbound while it waits", 16,
       [](Rig& r, PacingPolicy& p) {
         auto f = r.frame(10, 4);
         (void)p.enqueueFrame(f);
         std::vector<PacedPacket> out;
         p.takeReady(out);  // one leaves
         r.stream->closed = true;
       },
       &PacingPolicy::Counters::closedDropped, 3},
  };
  for (const auto& c : cases) {
    Rig rig;
    PacingPolicy::Config config;
    config.configuredKbps = 2000;
    config.generation = [&rig] { return rig.generation; };
    config.now = [&rig] { return rig.wall.now(); };
    config.maxResends = c.maxResends;
    PacingPolicy policy(std::move(config));
    auto first = rig.frame(1, 1);  // packet 1 has left before each case
    ASSERT_TRUE(policy.enqueueFrame(first));
    (void)rig.drain(policy);
    c.act(rig, policy);
    (void)rig.drain(policy);
    EXPECT_EQ(policy.counters().*c.counter, c.expected) << c.what;
    EXPECT_TRUE(policy.empty()) << c.what;
  }
  // The bound itself: two different packets waiting, a queue of one.
  Rig rig;
  PacingPolicy::Config config;
  config.configuredKbps = 128;
  config.now = [&rig] { return rig.wall.now(); };
  config.maxResends = 1;
  PacingPolicy policy(std::move(config));
  auto f = rig.frame(1, 4);
  ASSERT_TRUE(policy.enqueueFrame(f));
  std::vector<PacedPacket> out;
  policy.takeReady(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(policy.enqueueRetransmission(rig.packet(1)));
  EXPECT_FALSE(policy.enqueueRetransmission(rig.packet(2)));
  EXPECT_EQ(policy.counters().resendOverflow, 1u);
}

// Frames wait for the bucket in a queue of kPacedFrames: a further frame is refused (its writer
// waits for room) until the oldest has left.
TEST(PacingPolicy, AtMostTwoFramesWaitAndRoomFollowsTheOldestsLastPacket) {
  Rig rig;
  PacingPolicy policy = rig.make(2000);
  auto a = rig.frame(1, 3);
  auto b = rig.frame(4, 1);
  auto c = rig.frame(5, 1);
  ASSERT_TRUE(policy.enqueueFrame(a));
  EXPECT_TRUE(a.empty());
  ASSERT_TRUE(policy.enqueueFrame(b));
  EXPECT_FALSE(policy.frameRoom());
  EXPECT_FALSE(policy.enqueueFrame(c));
  EXPECT_EQ(c.size(), 1u) << "a refused frame is left to its writer";
  EXPECT_EQ(policy.counters().framesRefused, 1u);
  std::vector<PacedPacket> out;
  policy.takeReady(out);  // two of the first frame's three
  EXPECT_FALSE(policy.frameRoom());
  rig.clock.advance(*policy.nextSendTime() - rig.wall.now());
  policy.takeReady(out);
  EXPECT_TRUE(policy.frameRoom());
  EXPECT_TRUE(policy.enqueueFrame(c));
  EXPECT_EQ(rig.drain(policy).size(), 2u);
}

}  // namespace
}  // namespace kelto::rtc
