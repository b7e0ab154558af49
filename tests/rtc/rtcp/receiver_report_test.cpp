// Receiver reports: the wire layout, the counted blocks.
#include "rtc/rtp/rtcp/receiver_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

// Holds the receiver report's writer and parser to the same bytes, with a different value in each
// field so that swapped fields would show. The second test checks the header's block count against
// the bytes present: zero blocks are fine, but a missing sender SSRC or a count larger than the
// payload holds is refused.
TEST(RtcpReceiverReport, WireLayoutBothWays) {
  const auto wire =
      bytes({0x81, 201, 0,    7,    0, 0, 0, 2,  0,    0,    0x0a, 0xbc, 12, 0, 1, 0x59,
             0,    1,   0x11, 0x70, 0, 0, 0, 17, 0x11, 0x22, 0x33, 0x44, 0,  0, 2, 0x8f});
  // On the wire 345 is 0x000159 in the three bytes after the fraction, 70000 is 0x00011170 and 655
  // is 0x028f. The length of 7 is one word of SSRC plus six of block.
  const RtcpRr rr{2, {{0xabc, 12, 345, 70000, 17, 0x11223344, 655}}};
  std::vector<std::byte> out;
  appendRr(out, rr);
  EXPECT_EQ(out, wire);

  auto parsed = parseReceiverReport(onlyPacket(wire));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->ssrc, 2u);
  ASSERT_EQ(parsed->reports.size(), 1u);
  EXPECT_EQ(parsed->reports[0].ssrc, 0xabcu);
  EXPECT_EQ(parsed->reports[0].fractionLost, 12);
  EXPECT_EQ(parsed->reports[0].totalLost, 345u);
  EXPECT_EQ(parsed->reports[0].lastSequenceNumber, 70000u);
  EXPECT_EQ(parsed->reports[0].delaySinceLastSR, 655u);
}

TEST(RtcpReceiverReport, BlocksAreCounted) {
  struct Case {
    const char* name;
    std::vector<std::byte> data;
    bool ok;
    std::size_t blocks = 0;
  } cases[] = {
      {"no block", bytes({0x80, 201, 0, 1, 0, 0, 0, 1}), true, 0},
      {"no sender ssrc", bytes({0x80, 201, 0, 0}), false},
      {"one counted, none there", bytes({0x81, 201, 0, 1, 0, 0, 0, 1}), false},
      {"31 counted, one there",
       [] {
         std::vector<std::byte> v;
         appendRr(v, RtcpRr{1, {RtcpReportBlock{}}});
         // Raises only the count, to 31, the most five bits can hold, and leaves version and
         // length valid. The blocks would need 744 bytes where 24 are present.
         v[0] = std::byte{0x9f};
         return v;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto parsed = parseReceiverReport(onlyPacket(c.data));
    ASSERT_EQ(parsed.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(parsed->reports.size(), c.blocks) << c.name;
    }
  }
}
