// Picture loss indication.
#include "rtc/rtp/rtcp/pli.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

// Holds the PLI writer and parser to one 12-byte packet that is nothing but a header and two
// SSRCs, and refuses a packet without the second.
TEST(RtcpPli, WireLayoutBothWaysAndTheSsrcsRequired) {
  const auto wire = bytes({0x81, 206, 0, 2, 0, 0, 0, 4, 0x11, 0x22, 0x33, 0x44});
  std::vector<std::byte> out;
  appendPli(out, RtcpPliPacket{4, 0x11223344});
  EXPECT_EQ(out, wire);
  auto parsed = parsePli(onlyPacket(wire));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->senderSsrc, 4u);
  EXPECT_EQ(parsed->mediaSsrc, 0x11223344u);

  // A length of one word leaves room for the sender's SSRC only.
  EXPECT_FALSE(parsePli(onlyPacket(bytes({0x81, 206, 0, 1, 0, 0, 0, 4}))).ok());
}
