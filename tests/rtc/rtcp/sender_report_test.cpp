// Sender reports and their report blocks: the wire layout field by field, the counted blocks,
// and the writer's bound.
#include "rtc/rtp/rtcp/sender_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

namespace {

// Checks sender reports against one fixed report block, whose fields differ so that a swapped pair
// would show. The block's wire form is written out by hand in blockBytes, and the first test joins
// it to a literal header to compare writer and parser. The other tests let appendSr build the
// packet, then cut, extend or overfill it. A buffer whose size was changed needs coverAll before
// onlyPacket, or the header check would fail before the report parser is reached.
const RtcpReportBlock kBlock{0x0a0b0c0d, 0x40, 0x123456, 0x00010002, 17, 0x11223344, 655};

// The same block on the wire.
std::vector<std::byte> blockBytes() {
  // The loss fraction takes one byte and the total loss the next three, so 0x40 and 0x123456 share
  // a word. The last field, 655, is 0x028f.
  return bytes({0x0a, 0x0b, 0x0c, 0x0d, 0x40, 0x12, 0x34, 0x56, 0, 1, 0,    2,
                0,    0,    0,    17,   0x11, 0x22, 0x33, 0x44, 0, 0, 0x02, 0x8f});
}

}  // namespace

TEST(RtcpSenderReport, WireLayoutBothWays) {
  const RtcpSr sr{0x01020304, 0x0506070809101112ull, 0x13141516, 0x17181920, 0x21222324, {kBlock}};
  // 0x81 is version 2 with one block. The length 12 counts words less one: 4 + 24 + 24 bytes are
  // 13 words.
  std::vector<std::byte> wire =
      bytes({0x81, 200,  0,    12,   1,    2,    3,    4,    5,    6,    7,    8,    9,    0x10,
             0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23, 0x24});
  const auto block = blockBytes();
  wire.insert(wire.end(), block.begin(), block.end());

  std::vector<std::byte> out;
  appendSr(out, sr);
  EXPECT_EQ(out, wire);

  auto parsed = parseSenderReport(onlyPacket(wire));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->ssrc, sr.ssrc);
  EXPECT_EQ(parsed->ntpTime, sr.ntpTime);
  EXPECT_EQ(parsed->rtpTime, sr.rtpTime);
  EXPECT_EQ(parsed->packetCount, sr.packetCount);
  EXPECT_EQ(parsed->octetCount, sr.octetCount);
  ASSERT_EQ(parsed->reports.size(), 1u);
  const RtcpReportBlock& b = parsed->reports[0];
  EXPECT_EQ(b.ssrc, kBlock.ssrc);
  EXPECT_EQ(b.fractionLost, kBlock.fractionLost);
  EXPECT_EQ(b.totalLost, kBlock.totalLost);
  EXPECT_EQ(b.lastSequenceNumber, kBlock.lastSequenceNumber);
  EXPECT_EQ(b.jitter, kBlock.jitter);
  EXPECT_EQ(b.lastSenderReport, kBlock.lastSenderReport);
  EXPECT_EQ(b.delaySinceLastSR, kBlock.delaySinceLastSR);
}

TEST(RtcpSenderReport, BlocksAreCountedAndAProfileExtensionIsLeftAlone) {
  RtcpSr two{1, 2, 3, 4, 5, {kBlock, kBlock}};
  std::vector<std::byte> wire;
  appendSr(wire, two);

  // One block short of the count.
  std::vector<std::byte> cut(wire.begin(), wire.end() - 24);
  // The cut leaves 52 of 76 bytes while the header still counts two blocks.
  coverAll(cut);
  EXPECT_FALSE(parseSenderReport(onlyPacket(cut)).ok());

  // A word after the counted blocks belongs to a profile.
  std::vector<std::byte> extended = wire;
  for (int b : {9, 9, 9, 9})
    extended.push_back(std::byte(b));
  coverAll(extended);
  auto parsed = parseSenderReport(onlyPacket(extended));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->reports.size(), 2u);

  // The sender info alone is 24 bytes.
  EXPECT_FALSE(parseSenderReport(onlyPacket(bytes({0x80, 200, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0,
                                                   0,    0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0})))
                   .ok());
}

TEST(RtcpSenderReport, WriterStopsAtThirtyOneBlocks) {
  // The count field has five bits, so 31 is the most it can state; the other nine blocks must be
  // left out of the bytes too.
  RtcpSr many{1, 2, 3, 4, 5, std::vector<RtcpReportBlock>(40, kBlock)};
  std::vector<std::byte> out;
  appendSr(out, many);
  const RtcpCommonHeader h = onlyPacket(out);
  EXPECT_EQ(h.count, 31);
  auto parsed = parseSenderReport(h);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->reports.size(), 31u);
  EXPECT_EQ(out.size(), 4u + 24 + 31 * 24);
}
