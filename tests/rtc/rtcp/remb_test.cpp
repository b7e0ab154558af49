// Receiver estimated maximum bitrate: the identifier, the exponent and mantissa, the SSRCs.
#include "rtc/rtp/rtcp/remb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

// Holds the REMB writer and parser to each other and to exact bytes. One test compares literal
// wire bytes in both directions, one sends rates through appendRemb and parseRemb to bound what
// the exponent and mantissa lose, and one feeds packets that isRemb or parseRemb must refuse. Each
// buffer goes through onlyPacket first, since both functions take the parsed common header and not
// raw bytes.
TEST(RtcpRemb, WireLayoutBothWays) {
  // 2 500 000 = 156 250 * 2^4.
  const auto wire = bytes({0x8f, 206, 0,   5,   0, 0,    0,    6,    0, 0, 0, 0,
                           'R',  'E', 'M', 'B', 1, 0x12, 0x62, 0x5a, 0, 0, 0, 7});
  std::vector<std::byte> out;
  appendRemb(out, RtcpRembPacket{6, 2500000, {7}});
  EXPECT_EQ(out, wire);
  const RtcpCommonHeader h = onlyPacket(wire);
  EXPECT_TRUE(isRemb(h));
  auto parsed = parseRemb(h);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->senderSsrc, 6u);
  EXPECT_EQ(parsed->bitrate, 2500000);
  EXPECT_EQ(parsed->ssrcs, (std::vector<std::uint32_t>{7}));
}

// The mantissa has 18 bits: the written rate is the largest it can carry at or below the one
// given, within one part in 2^17.
TEST(RtcpRemb, BitrateKeepsEighteenBitsAndNeverRoundsUp) {
  // 262143 is the largest rate that fits with exponent 0. 262145 needs exponent 1 and comes back
  // as 262144, below what was given.
  for (double bitrate : {0.0, 1.0, 262143.0, 262144.0, 262145.0, 7.5e6, 1e9, 1.5e15}) {
    std::vector<std::byte> out;
    appendRemb(out, RtcpRembPacket{1, bitrate, {}});
    auto parsed = parseRemb(onlyPacket(out));
    ASSERT_TRUE(parsed.ok()) << bitrate;
    EXPECT_LE(parsed->bitrate, bitrate) << bitrate;
    EXPECT_GE(parsed->bitrate, bitrate * (1 - std::ldexp(1.0, -17))) << bitrate;
  }
  std::vector<std::byte> out;
  // A negative rate has no encoding and is written as 0.
  appendRemb(out, RtcpRembPacket{1, -5, {}});
  EXPECT_EQ(parseRemb(onlyPacket(out))->bitrate, 0);
}

TEST(RtcpRemb, RefusesMissingSsrcsAndAnotherIdentifier) {
  // The count byte says two SSRCs, but the packet ends there. isRemb looks no further than the
  // identifier, so only parseRemb refuses it.
  const auto cut = bytes({0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0, 0, 1});
  EXPECT_TRUE(isRemb(onlyPacket(cut)));
  EXPECT_FALSE(parseRemb(onlyPacket(cut)).ok());
  const auto other =
      bytes({0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'X', 0, 0, 0, 1});
  EXPECT_FALSE(isRemb(onlyPacket(other)));
  EXPECT_FALSE(parseRemb(onlyPacket(other)).ok());
  EXPECT_FALSE(isRemb(onlyPacket(bytes({0x8f, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}))));
}
