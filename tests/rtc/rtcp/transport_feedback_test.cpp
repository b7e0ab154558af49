// Transport-wide feedback: the status count against what the packet really carries.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "rtc/rtp/rtcp.h"
#include "tests/rtc/allocation_counter.h"
#include "tests/rtc/media_test_util.h"
#include "tests/rtc/rtcp/rtcp_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

namespace {

// A transport-wide feedback packet: base sequence number 100, `count` statuses, then the chunks
// and deltas as given, padded to a whole word.
std::vector<std::byte> transportCc(std::uint16_t count, std::initializer_list<std::uint16_t> chunks,
                                   std::initializer_list<int> deltas) {
  std::vector<std::byte> body = bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 100});
  body.push_back(std::byte(count >> 8));
  body.push_back(std::byte(count & 0xff));
  for (int b : {0, 0, 0, 7})
    body.push_back(std::byte(b));
  for (std::uint16_t c : chunks) {
    body.push_back(std::byte(c >> 8));
    body.push_back(std::byte(c & 0xff));
  }
  for (int d : deltas)
    body.push_back(std::byte(d));
  while (body.size() % 4 != 0)
    body.push_back(std::byte{0});
  std::vector<std::byte> out = bytes({0x8f, 205, 0, static_cast<int>(body.size() / 4)});
  out.reserve(out.size() + body.size());
  for (std::byte b : body)
    out.push_back(b);
  return out;
}

}  // namespace

// The status count is the peer's word: a packet gets as many statuses as its chunks carry, up to
// that count, and no more memory than those statuses take; a packet whose chunks or deltas do
// not reach the count is refused before anything is made for it.
TEST(Rtcp, TransportCcIsBoundByWhatThePacketCarries) {
  constexpr std::uint16_t kRun = 0x1fff;  // a run of 8191 "not received"
  struct Case {
    const char* name;
    std::vector<std::byte> packet;
    bool ok;
    std::size_t statuses = 0;  // when ok
    std::size_t received = 0;  // when ok
  } cases[] = {
      {"65535 statuses claimed in a 20-byte packet", transportCc(65535, {}, {}), false},
      {"65535 statuses claimed, one given", transportCc(65535, {0x2001}, {1}), false},
      {"a run of 8191 received without their deltas", transportCc(8191, {0x3fff}, {5, 6}), false},
      {"two-byte deltas cut", transportCc(2, {0x4002}, {0x00, 0x01}), false},
      {"vector chunks short of the count", transportCc(30, {0x8000 | 0x3fff, 0xc000}, {}), false},
      {"a reserved status in a run", transportCc(2, {0x6002}, {}), false},
      {"a reserved status within the count", transportCc(2, {0xc000 | (3 << 10)}, {}), false},
      {"an empty run", transportCc(1, {0x0000}, {}), false},
      {"65535 not received in 40 bytes",
       transportCc(65535, {kRun, kRun, kRun, kRun, kRun, kRun, kRun, kRun, 0x0007}, {}), true,
       65535, 0},
      {"a run longer than the count stops at it", transportCc(3, {0x200a}, {1, 2, 3}), true, 3, 3},
      {"statuses of a vector beyond the count are not read (a reserved one included)",
       transportCc(2, {0xc000 | (1 << 12) | (2 << 10) | (3 << 8)}, {4, 0xff, 0xfe}), true, 2, 2},
      {"one-bit vector", transportCc(14, {0x8000 | 0x2001}, {9, 10}), true, 14, 2},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = allocatedByteCount();
    auto parsed = parseRtcp(c.packet);
    const std::uint64_t allocated = allocatedByteCount() - before;
    ASSERT_EQ(parsed.ok(), c.ok) << c.name << (parsed.ok() ? "" : ": " + parsed.error().message);
    // Whatever the claim, a packet costs its statuses and a small constant.
    EXPECT_LE(allocated, c.statuses * sizeof(RtcpTransportCc::Status) + 1024) << c.name;
    if (!c.ok) continue;
    const auto& fb = std::get<RtcpTransportCc>(parsed->at(0));
    ASSERT_EQ(fb.packets.size(), c.statuses) << c.name;
    std::size_t received = 0;
    for (std::size_t i = 0; i < fb.packets.size(); ++i) {
      EXPECT_EQ(fb.packets[i].sequenceNumber, static_cast<std::uint16_t>(100 + i)) << c.name;
      received += fb.packets[i].received ? 1 : 0;
    }
    EXPECT_EQ(received, c.received) << c.name;
  }
  // The deltas belong to the statuses in order.
  auto parsed = parseRtcp(transportCc(3, {0xc000 | (1 << 12) | (2 << 8)}, {4, 0xff, 0xfe}));
  ASSERT_TRUE(parsed.ok());
  const auto& fb = std::get<RtcpTransportCc>(parsed->at(0));
  EXPECT_EQ(fb.packets[0].deltaUs, 1000);
  EXPECT_FALSE(fb.packets[1].received);
  EXPECT_EQ(fb.packets[2].deltaUs, -2 * 250);
}

// The writer picks the one-byte delta for 0 ... 63.75 ms and the two-byte one otherwise, down to
// the bounds of the two-byte form, and the parser gives back each status as it was.
TEST(Rtcp, TransportCcWriterAndParserMirrorEachOther) {
  const RtcpTransportCc fb{11,
                           12,
                           65533,
                           -3,
                           200,
                           {{65533, true, 0},
                            {65534, false, 0},
                            {65535, true, 63750},
                            {0, true, 64000},
                            {1, true, -250},
                            {2, true, 8191750},
                            {3, true, -8192000},
                            {4, false, 0}}};
  std::vector<std::byte> out;
  appendTransportCc(out, fb);
  // 16 fixed bytes, two chunks, two one-byte and four two-byte deltas, padding to the word.
  EXPECT_EQ(out.size(), 4u + 16 + 4 + 2 + 8 + 2);
  const RtcpCommonHeader h = onlyPacket(out);
  EXPECT_EQ(h.type, kRtcpRtpfb);
  EXPECT_EQ(h.count, kRtpfbTransportCc);
  auto parsed = parseTransportCc(h);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->senderSsrc, fb.senderSsrc);
  EXPECT_EQ(parsed->mediaSsrc, fb.mediaSsrc);
  EXPECT_EQ(parsed->baseSequenceNumber, fb.baseSequenceNumber);
  EXPECT_EQ(parsed->referenceTime, fb.referenceTime);
  EXPECT_EQ(parsed->feedbackCount, fb.feedbackCount);
  ASSERT_EQ(parsed->packets.size(), fb.packets.size());
  for (std::size_t i = 0; i < fb.packets.size(); ++i) {
    EXPECT_EQ(parsed->packets[i].sequenceNumber, fb.packets[i].sequenceNumber) << i;
    EXPECT_EQ(parsed->packets[i].received, fb.packets[i].received) << i;
    EXPECT_EQ(parsed->packets[i].deltaUs, fb.packets[i].deltaUs) << i;
  }
}
