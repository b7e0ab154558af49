// RTP packets: marshalling and parsing with both header extension forms, malformed
// packets, abs-send-time.
#include "rtc/rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

// Builds the same header once per extension form, marshals it and compares what parsing gives
// back. 65535 fills the 16-bit sequence number, and 0x01020304 would show swapped bytes.
TEST(RtpPacket, MarshalParseRoundTripWithBothExtensionForms) {
  for (std::uint16_t profile : {kOneByteProfile, kTwoByteProfile}) {
    RtpHeader h;
    h.marker = true;
    h.payloadType = 96;
    h.sequenceNumber = 65535;
    h.timestamp = 0xdeadbeef;
    h.ssrc = 0x01020304;
    h.csrcCount = 2;
    h.csrcs[0] = 7;
    h.csrcs[1] = 9;
    h.extension = true;
    h.extensionProfile = profile;
    // The profile is set before this call because it decides which ids are accepted: 200 passes
    // under the two-byte form, while a default header refuses 15 below.
    ASSERT_TRUE(h.setExtension(3, bytes({1, 2, 3})).ok());
    std::uint8_t highId = profile == kTwoByteProfile ? 200 : 14;
    ASSERT_TRUE(h.setExtension(highId, bytes({9})).ok());
    auto payload = randomBytes(100, 1);
    auto packet = marshalRtp(h, {{}, payload});
    ASSERT_EQ(packet.size(), h.marshalSize() + payload.size());
    // Extensions are padded to 32-bit words. One-byte elements take 4 + 2 = 6 bytes, padded to 8,
    // and two-byte ones 5 + 3 = 8, so both headers come to 12 + 8 + 4 + 8 = 32 bytes.
    ASSERT_EQ(h.marshalSize() % 4, 0u);
    auto parsed = parseRtp(packet);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->header.sequenceNumber, 65535);
    EXPECT_EQ(parsed->header.timestamp, 0xdeadbeef);
    EXPECT_EQ(parsed->header.ssrc, 0x01020304u);
    EXPECT_TRUE(parsed->header.marker);
    EXPECT_EQ(parsed->header.csrcCount, 2);
    EXPECT_EQ(parsed->header.extensionProfile, profile);
    ASSERT_NE(parsed->header.findExtension(3), nullptr);
    EXPECT_EQ(parsed->header.findExtension(3)->size, 3);
    ASSERT_NE(parsed->header.findExtension(highId), nullptr);
    EXPECT_TRUE(
        std::equal(parsed->payload.begin(), parsed->payload.end(), payload.begin(), payload.end()));
  }
  RtpHeader h;
  EXPECT_FALSE(h.setExtension(15, bytes({1})).ok()) << "one-byte form has ids 1..14";
}

TEST(RtpPacket, MalformedPacketsFail) {
  auto good = marshalRtp(RtpHeader{}, {{}, randomBytes(10, 2)});
  // 0x40 gives version 1, 0x8f promises 15 CSRCs, extension length 5 promises 20 absent bytes,
  // padding of 9 exceeds the 2 bytes after the header, and 0x2f announces 16 data bytes where 3
  // remain.
  struct Case {
    const char* name;
    std::vector<std::byte> data;
  } cases[] = {
      {"short", bytes({0x80, 0x60, 0, 1})},
      {"version", bytes({0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"csrc cut", bytes({0x8f, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"extension cut", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 5})},
      {"padding too long", bytes({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})},
      {"element cut",
       bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 1, 0x2f, 0, 0, 0})},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(parseRtp(c.data).ok()) << c.name;
  EXPECT_TRUE(parseRtp(good).ok());
}

TEST(RtpPacket, AbsSendTimeIsSixEighteenFixedPoint) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 250ms;
  // 0.25 s is 2^16 in 6.18; the whole seconds wrap at 64.
  std::uint64_t secs = (1700000000ull + 2208988800ull) % 64;
  // The sum 3908988800 is a multiple of 64, so secs is 0 here and the expected value is just
  // 65536.
  EXPECT_EQ(absSendTime(t), static_cast<std::uint32_t>((secs << 18) | (1u << 16)));
  // The upper 32 bits hold whole seconds since 1900; the shift drops the 250 ms.
  EXPECT_EQ(ntpTime(t) >> 32, 1700000000ull + 2208988800ull);
}
