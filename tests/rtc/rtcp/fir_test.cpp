// Full intra requests: whole 8-byte entries only.
#include "rtc/rtp/rtcp/fir.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

// Holds the FIR writer and parser to the same hand-written bytes, then checks where the parser
// draws the line: both SSRCs must be there and entries must be whole, but their number may be
// zero.
TEST(RtcpFir, EntriesBothWays) {
  const auto wire = bytes({0x84, 206, 0, 6, 0, 0, 0, 13, 0, 0,  0,   0, 0, 0,
                           0,    14,  7, 0, 0, 0, 0, 0,  0, 15, 255, 0, 0, 0});
  std::vector<std::byte> out;
  // The length of 6 covers two SSRCs and two 8-byte entries, 24 bytes in all; 255 is the largest
  // sequence number its single byte can hold.
  appendFir(out, RtcpFirPacket{13, 0, {{14, 7}, {15, 255}}});
  EXPECT_EQ(out, wire);
  auto parsed = parseFir(onlyPacket(wire));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->senderSsrc, 13u);
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[1].ssrc, 15u);
  EXPECT_EQ(parsed->entries[1].sequenceNumber, 255);
}

TEST(RtcpFir, RefusesAPartEntryAndAMissingSsrc) {
  // After the two SSRCs only 4 of an entry's 8 bytes remain.
  EXPECT_FALSE(
      parseFir(onlyPacket(bytes({0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}))).ok());
  EXPECT_FALSE(parseFir(onlyPacket(bytes({0x84, 206, 0, 1, 0, 0, 0, 1}))).ok());
  // No entry is a request for nothing, not an error.
  auto none = parseFir(onlyPacket(bytes({0x84, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0})));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->entries.empty());
}
