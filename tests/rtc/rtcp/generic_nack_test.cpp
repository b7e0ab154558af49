// Generic NACK: PID/BLP pairs both ways, across the wrap of the sequence numbers.
#include "rtc/rtp/rtcp/generic_nack.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

// Checks how lost sequence numbers are packed into entries of a first number (PID) and a 16-bit
// mask (BLP), and how they are expanded again. Bit n of the mask stands for PID + n + 1 modulo
// 65536, so 101 and 116 after 100 set bits 0 and 15, giving 0x8001, while 117 is out of reach.
TEST(RtcpNack, LostNumbersBecomePidAndBlpPairs) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> lost;
    std::vector<std::byte> entries;  // PID, BLP
  } cases[] = {
      {"one", {100}, bytes({0, 100, 0, 0})},
      {"sixteen after the pid in one entry", {100, 101, 116}, bytes({0, 100, 0x80, 0x01})},
      {"seventeen after starts an entry", {100, 117}, bytes({0, 100, 0, 0, 0, 117, 0, 0})},
      {"across the wrap", {65534, 65535, 0, 1}, bytes({0xff, 0xfe, 0, 0x07})},
      {"a repeat is written once", {5, 5, 6}, bytes({0, 5, 0, 1})},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> out;
    appendNack(out, RtcpNack{1, 2, c.lost});
    // The length stays zero here because it depends on how many entries follow; coverAll has to
    // set it before the comparison.
    std::vector<std::byte> wire = bytes({0x81, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2});
    wire.insert(wire.end(), c.entries.begin(), c.entries.end());
    coverAll(wire);
    EXPECT_EQ(out, wire) << c.name;
  }
}

TEST(RtcpNack, PairsExpandInEntryOrder) {
  const auto wire =
      bytes({0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0xff, 0xff, 0x00, 0x03, 0, 9, 0, 0});
  auto parsed = parseNack(onlyPacket(wire));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->senderSsrc, 1u);
  EXPECT_EQ(parsed->mediaSsrc, 2u);
  // Mask 3 on 65535 adds 0 and 1 past the wrap. The list keeps wire order and is not sorted by
  // value.
  EXPECT_EQ(parsed->lost, (std::vector<std::uint16_t>{65535, 0, 1, 9}));

  EXPECT_FALSE(parseNack(onlyPacket(bytes({0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}))).ok())
      << "an entry is required";
  EXPECT_FALSE(parseNack(onlyPacket(bytes({0x81, 205, 0, 1, 0, 0, 0, 1}))).ok());
}
