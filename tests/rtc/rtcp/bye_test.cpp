// Goodbye packets: the sources and the optional reason.
#include "rtc/rtp/rtcp/bye.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

// Checks the goodbye packet against hand-written bytes in both directions: the writer must produce
// them and the parser must recover the sources and the reason. Counts and lengths that overrun the
// packet must fail the parse.
TEST(RtcpBye, SourcesAndReasonBothWays) {
  const auto wire = bytes({0x82, 203, 0, 3, 0, 0, 0, 15, 0, 0, 0, 16, 3, 'b', 'y', 'e'});
  std::vector<std::byte> out;
  appendBye(out, RtcpBye{{15, 16}, "bye"});
  EXPECT_EQ(out, wire);
  auto parsed = parseBye(onlyPacket(wire));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->ssrcs, (std::vector<std::uint32_t>{15, 16}));
  EXPECT_EQ(parsed->reason, "bye");

  // An empty reason leaves out its length byte too, so the packet ends after the single source, at
  // 8 bytes.
  std::vector<std::byte> bare;
  appendBye(bare, RtcpBye{{15}, ""});
  EXPECT_EQ(bare, bytes({0x81, 203, 0, 1, 0, 0, 0, 15}));
  auto plain = parseBye(onlyPacket(bare));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->reason, "");
}

TEST(RtcpBye, RefusesSourcesOrReasonBeyondThePayload) {
  // Three sources need 12 bytes, but only 4 follow the header.
  EXPECT_FALSE(parseBye(onlyPacket(bytes({0x83, 203, 0, 1, 0, 0, 0, 1}))).ok()) << "count";
  // The reason claims 9 bytes where 3 remain.
  EXPECT_FALSE(parseBye(onlyPacket(bytes({0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}))).ok())
      << "reason";
}
