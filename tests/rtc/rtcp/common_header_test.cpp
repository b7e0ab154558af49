// The RTCP common header: the payload and next-packet views it hands on, padding, and what it
// refuses before any type's parser runs; the writer's framing.
#include "rtc/rtp/rtcp/common_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

TEST(RtcpCommonHeader, HandsOnThePayloadWithoutPaddingAndTheNextPacket) {
  // A padded receiver report (two payload bytes of padding count 4 end its second word), then
  // an unpadded one.
  const auto data = bytes({0xa1, 201, 0, 2, 1, 2, 3, 4, 5, 6, 0, 4, 0x80, 201, 0, 1, 9, 9, 9, 9});
  auto first = parseRtcpHeader(data);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->padding);
  EXPECT_EQ(first->count, 1);
  EXPECT_EQ(first->type, kRtcpRr);
  EXPECT_EQ(first->payload.data(), data.data() + 4);
  EXPECT_EQ(first->payload.size(), 4u);
  EXPECT_EQ(first->next.data(), data.data() + 12);
  EXPECT_EQ(first->next.size(), 8u);

  auto second = parseRtcpHeader(first->next);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_FALSE(second->padding);
  EXPECT_EQ(second->count, 0);
  EXPECT_EQ(second->payload.size(), 4u);
  EXPECT_TRUE(second->next.empty());

  // Padding may take the whole payload.
  auto allPadding = parseRtcpHeader(bytes({0xa0, 200, 0, 1, 0, 0, 0, 4}));
  ASSERT_TRUE(allPadding.ok());
  EXPECT_TRUE(allPadding->payload.empty());
}

TEST(RtcpCommonHeader, RefusesWhatCannotBeFramed) {
  struct Case {
    const char* name;
    std::vector<std::byte> data;
  } cases[] = {
      {"three bytes", bytes({0x80, 200, 0})},
      {"version 1", bytes({0x40, 201, 0, 0})},
      {"version 3", bytes({0xc0, 201, 0, 0})},
      {"length one word beyond", bytes({0x80, 201, 0, 2, 0, 0, 0, 1})},
      {"padding count zero", bytes({0xa0, 201, 0, 1, 0, 0, 0, 0})},
      {"padding into the header", bytes({0xa0, 201, 0, 1, 0, 0, 0, 5})},
      {"padding on a header alone", bytes({0xa0, 201, 0, 0})},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(parseRtcpHeader(c.data).ok()) << c.name;
}

TEST(RtcpCommonHeader, WriterPadsToAWordAndCountsTheWords) {
  std::vector<std::byte> out = bytes({0xee});  // what an earlier packet left
  const std::size_t at = beginRtcpPacket(out, 0x25, kRtcpSdes);
  EXPECT_EQ(at, 1u);
  out.push_back(std::byte{7});
  finishRtcpPacket(out, at);
  // The count keeps its five bits; one byte of body takes a whole word.
  EXPECT_EQ(out, bytes({0xee, 0x85, 202, 0, 1, 7, 0, 0, 0}));
  auto h = parseRtcpHeader(std::span(out).subspan(at));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->count, 5);
  EXPECT_EQ(h->payload.size(), 4u);
}
