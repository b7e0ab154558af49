// Source descriptions: chunks and items, the CNAME kept, the others stepped over.
#include "rtc/rtp/rtcp/sdes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

TEST(RtcpSdes, ChunksKeepTheirCnameAndStepOverOtherItems) {
  // Chunk 1: no item, its end on a word of its own. Chunk 2: a NAME item ("x"), then CNAME
  // "ab", the end and padding.
  const auto wire =
      bytes({0x82, 202, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 'x', 1, 2, 'a', 'b', 0});
  auto parsed = parseSdes(onlyPacket(wire));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed->chunks.size(), 2u);
  EXPECT_EQ(parsed->chunks[0].ssrc, 2u);
  EXPECT_EQ(parsed->chunks[0].cname, "");
  EXPECT_EQ(parsed->chunks[1].ssrc, 1u);
  EXPECT_EQ(parsed->chunks[1].cname, "ab");
}

TEST(RtcpSdes, WriterCutsTheCnameAndEndsTheChunkOnAWord) {
  struct Case {
    std::string cname;
    std::size_t size;  // of the packet
  } cases[] = {{"", 12}, {"a", 12}, {"ab", 16}, {std::string(300, 'c'), 4 + 4 + 2 + 255 + 3}};
  for (const auto& c : cases) {
    std::vector<std::byte> out;
    appendSdesCname(out, 7, c.cname);
    EXPECT_EQ(out.size(), c.size) << c.cname.size();
    auto parsed = parseSdes(onlyPacket(out));
    ASSERT_TRUE(parsed.ok()) << c.cname.size();
    ASSERT_EQ(parsed->chunks.size(), 1u);
    EXPECT_EQ(parsed->chunks[0].ssrc, 7u);
    EXPECT_EQ(parsed->chunks[0].cname, c.cname.substr(0, 255));
  }
}

TEST(RtcpSdes, RefusesChunksAndItemsBeyondThePayload) {
  struct Case {
    const char* name;
    std::vector<std::byte> data;
  } cases[] = {
      {"two chunks counted, one there", bytes({0x82, 202, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"no end item", bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'})},
      {"item text beyond the payload", bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'})},
      {"chunk ssrc cut", bytes({0x81, 202, 0, 0})},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(parseSdes(onlyPacket(c.data)).ok()) << c.name;
}
