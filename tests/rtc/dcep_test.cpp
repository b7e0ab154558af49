/*
 * Checks the encoding and decoding of the messages that open a WebRTC data channel and acknowledge
 * it. Valid messages must survive a round trip unchanged, and a message whose lengths do not add
 * up must be refused.
 */
#include "rtc/parse/dcep.h"

#include <gtest/gtest.h>

namespace kelto::rtc::dcep {
namespace {

// Takes ints so that numbers and character literals can be mixed in one list.
std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v)
    out.push_back(std::byte(b));
  return out;
}

TEST(Dcep, ParsesChromiumOpen) {
  // What Chromium sends for createDataChannel("control"): reliable, ordered.
  auto msg = bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x00, 'c', 'o', 'n', 't',
                    'r', 'o', 'l'});
  // The 0x00, 0x07 pair is the label length, matching the seven letters of "control". Encoding the
  // result must give back the same 19 bytes.
  auto parsed = parse(msg);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const auto& open = std::get<Open>(*parsed);
  EXPECT_EQ(open.label, "control");
  EXPECT_TRUE(open.ordered);
  EXPECT_EQ(open.reliability, Reliability::Reliable);
  EXPECT_EQ(encodeOpen(open), msg);
}

TEST(Dcep, ChannelTypesRoundTrip) {
  // 256 and 512 need a second byte and 0xffffffff needs all 32 bits, so a truncated field would
  // show.
  const std::vector<Open> cases = {
      {false, Reliability::Reliable, 0, 0, "u", ""},
      {true, Reliability::Rexmit, 256, 3, "r", "proto"},
      {false, Reliability::Rexmit, 0, 0, "", ""},
      {true, Reliability::Timed, 512, 1500, "t", ""},
      {false, Reliability::Timed, 0, 0xffffffff, "lifetime", "x"},
  };
  for (const auto& open : cases) {
    auto parsed = parse(encodeOpen(open));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(std::get<Open>(*parsed), open) << open.label;
  }
  auto ack = parse(encodeAck());
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(std::holds_alternative<Ack>(*ack));
}

TEST(Dcep, RejectsMalformed) {
  // The short open has 11 bytes, one fewer than the fixed part. The last case claims 65535
  // protocol bytes with none following.
  const std::vector<std::pair<const char*, std::vector<std::byte>>> cases = {
      {"empty", {}},
      {"unknown type", bytes({0x04})},
      {"ack with payload", bytes({0x02, 0x00})},
      {"short open", bytes({0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown channel type", bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label longer than message", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a'})},
      {"trailing bytes", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'})},
      {"protocol length overflow", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})},
  };
  for (const auto& [name, data] : cases)
    EXPECT_FALSE(parse(data).ok()) << name;
}

}  // namespace
}  // namespace kelto::rtc::dcep
