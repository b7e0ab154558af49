// NACK: the responder resends from its history, the generator asks for gaps.
#include "rtc/media/nack.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtp/rtcp.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

TEST(NackResponder, ResendsWhatTheHistoryHolds) {
  NackResponderInterceptor nack(8);
  StreamInfo info;
  info.ssrc = 42;
  info.rtcpFeedback = {"nack", "nack pli"};
  auto sink = std::make_shared<CaptureWriter>();
  auto writer = nack.bindLocalStream(&info, sink);
  ASSERT_NE(writer, sink);
  RtpHeader h;
  h.ssrc = 42;
  const std::array<std::byte, 2> prefix{std::byte{0x7c}, std::byte{0x05}};
  std::vector<std::weak_ptr<const std::vector<std::byte>>> bodies;
  for (int i = 0; i < 20; ++i) {
    h.sequenceNumber = static_cast<std::uint16_t>(65530 + i);
    auto body = std::make_shared<const std::vector<std::byte>>(
        randomBytes(100 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    // Every other body comes with its owner: the history keeps a reference (the only one once
    // this iteration ends) instead of a copy.
    const std::shared_ptr<const void> owner = body;
    RtpAttributes a;
    if (i % 2 == 0) a.bodyOwner = &owner;
    ASSERT_TRUE(writer->write(h, {prefix, *body}, a).ok());
    bodies.push_back(body);
  }
  ASSERT_EQ(sink->packets.size(), 20u);
  // Referenced bodies live while their packet is held, and go with it.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(bodies[static_cast<std::size_t>(i)].expired(), i % 2 != 0 || i < 12) << i;
  // 65530 + 19 = 13 (wrapped); the history holds the last 8: 6 ... 13.
  auto reader = nack.bindRTCPReader(nullptr);
  std::vector<RtcpMessage> msgs{RtcpNack{1, 42, {13, 10, 5, 65535}}, RtcpNack{1, 99, {13}}};
  reader->read({}, msgs);
  ASSERT_EQ(sink->packets.size(), 22u);
  EXPECT_EQ(sink->packets[20], sink->packets[19]) << "same SSRC, sequence number and bytes";
  EXPECT_EQ(sink->packets[21], sink->packets[16]) << "a referenced body";
  EXPECT_TRUE(sink->retransmissions[20]);
  StreamInfo noNack;
  noNack.ssrc = 7;
  EXPECT_EQ(nack.bindLocalStream(&noNack, sink), sink);
}

// A gap wider than the list of missing packets asks for its newest packets, across the wrap of
// the sequence numbers too, and costs no more than the list holds.
TEST(NackGenerator, WideGapsAskForTheNewestPackets) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> received;
    std::uint16_t firstLost;
    std::uint16_t lastLost;
  } cases[] = {
      {"no wrap", {10, 2010}, 1498, 2009},
      {"across the wrap", {65000, 64}, 65088, 63},
      {"leaps", {0, 32000, 64000, 30464, 62464}, 61952, 62463},
  };
  for (const auto& c : cases) {
    NackGeneratorInterceptor gen;
    for (auto seq : c.received)
      gen.received(5, seq);
    auto nacks = gen.pending();
    ASSERT_EQ(nacks.size(), 1u) << c.name;
    const auto& lost = nacks[0].lost;
    ASSERT_EQ(lost.size(), 512u) << c.name;
    EXPECT_EQ(lost.front(), c.firstLost) << c.name;
    EXPECT_EQ(lost.back(), c.lastLost) << c.name;
    for (std::size_t i = 1; i < lost.size(); ++i) {
      ASSERT_EQ(static_cast<std::uint16_t>(lost[i - 1] + 1), lost[i]) << c.name << " at " << i;
    }
  }
}

TEST(NackGenerator, ReportsGapsAtMostThreeTimes) {
  NackGeneratorInterceptor gen;
  for (std::uint16_t s : {65534, 65535, 2, 3, 1})
    gen.received(5, s);
  auto first = gen.pending();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].mediaSsrc, 5u);
  EXPECT_EQ(first[0].lost, (std::vector<std::uint16_t>{0}));
  (void)gen.pending();
  (void)gen.pending();
  EXPECT_TRUE(gen.pending().empty());
}

// Only the sequence numbers in the ring below the highest are asked for: a late packet leaves
// the list, a loss that falls out of the ring is given up, and packets from before the first
// one (across the wrap too) or older than the ring change nothing.
TEST(NackGenerator, AsksOnlyWithinTheRingBelowTheHighest) {
  auto run = [](std::uint16_t from, std::uint16_t to) {
    std::vector<std::uint16_t> v;
    for (std::uint32_t s = from; s <= to; ++s)
      v.push_back(static_cast<std::uint16_t>(s));
    return v;
  };
  auto join = [](std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::uint16_t> received;
    std::vector<std::uint16_t> lost;
  } cases[] = {
      {"late packets leave the list", {10, 14, 12, 12, 14}, {11, 13}},
      {"a loss 512 below the highest is still asked for", join({0}, run(2, 513)), {1}},
      {"a loss 513 below the highest is given up", join({0}, run(2, 514)), {}},
      {"before the first packet, across the wrap", {0, 65535, 65000, 3}, {1, 2}},
      {"older than the ring", join(join({0}, run(2, 600)), {1, 65000}), {}},
      {"a new stream starts with no losses", {40000}, {}},
  };
  for (const auto& c : cases) {
    NackGeneratorInterceptor gen;
    for (auto seq : c.received)
      gen.received(5, seq);
    const auto nacks = gen.pending();
    if (c.lost.empty()) {
      EXPECT_TRUE(nacks.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(nacks.size(), 1u) << c.name;
    EXPECT_EQ(nacks[0].lost, c.lost) << c.name;
  }
}
