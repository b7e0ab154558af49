// RTCP compound packets: every type through its writer and back, reduced-size packets,
// malformed input, and what the feedback controller reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "rtc/rtp/rtcp.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

// Runs whole datagrams through parseRtcp, which splits them into packets and yields a variant for
// each one it can read. The first test chains nine packets in one buffer and reads them back in
// order; the others vary what goes wrong: framing, bodies, unknown types and the number of
// packets. A framing error fails the whole datagram, while a malformed body costs only its own
// packet when others can be read. toFeedback then turns a parsed packet into what the feedback
// controller takes.
TEST(Rtcp, CompoundRoundTripOfEveryType) {
  std::vector<std::byte> c;
  RtcpReportBlock block{0xabc, 12, 345, 70000, 17, 0x11223344, 655};
  appendSr(c, RtcpSr{1, 0x0102030405060708ull, 90000, 10, 12000, {block}});
  appendRr(c, RtcpRr{2, {block, block}});
  appendSdesCname(c, 3, "kelto-cname");
  appendPli(c, RtcpPliPacket{4, 5});
  appendRemb(c, RtcpRembPacket{6, 2500000, {7, 8}});
  // 117 lies 17 after 100 and 65535 is far from both, so this list takes three entries; 3 shares
  // the last one, being four after 65535 across the wrap.
  appendNack(c, RtcpNack{9, 10, {100, 101, 116, 117, 65535, 3}});
  appendTransportCc(
      c, RtcpTransportCc{
             11,
             12,
             65530,
             -3,
             4,
             {{65530, true, 250}, {65531, false, 0}, {65532, true, 100000}, {65533, true, -500}}});
  // FIR and BYE by hand.
  for (int b : {0x84, 206, 0, 4, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 14, 7, 0, 0, 0})
    c.push_back(std::byte(b));
  for (int b : {0x81, 203, 0, 2, 0, 0, 0, 15, 3, int{'b'}, int{'y'}, int{'e'}})
    c.push_back(std::byte(b));
  auto parsed = parseRtcp(c);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // A malformed packet would be left out without failing the parse, so it is the count of nine
  // that shows each one was read. The fixed indices below rely on it.
  ASSERT_EQ(parsed->size(), 9u);
  const auto& sr = std::get<RtcpSr>((*parsed)[0]);
  EXPECT_EQ(sr.ntpTime, 0x0102030405060708ull);
  EXPECT_EQ(sr.rtpTime, 90000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].totalLost, 345u);
  EXPECT_EQ(sr.reports[0].lastSenderReport, 0x11223344u);
  EXPECT_EQ(std::get<RtcpRr>((*parsed)[1]).reports.size(), 2u);
  EXPECT_EQ(std::get<RtcpSdes>((*parsed)[2]).chunks.at(0).cname, "kelto-cname");
  EXPECT_EQ(std::get<RtcpPliPacket>((*parsed)[3]).mediaSsrc, 5u);
  const auto& remb = std::get<RtcpRembPacket>((*parsed)[4]);
  // The rate travels as a mantissa and an exponent and may lose low bits, so one part in 100000 is
  // allowed, here 25.
  EXPECT_NEAR(remb.bitrate, 2500000, 2500000 / 100000.0);
  EXPECT_EQ(remb.ssrcs, (std::vector<std::uint32_t>{7, 8}));
  std::vector<std::uint16_t> lost = std::get<RtcpNack>((*parsed)[5]).lost;
  // Sorted by plain value, which puts 3 first, so that this test does not depend on the order in
  // which entries are expanded.
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost, (std::vector<std::uint16_t>{3, 100, 101, 116, 117, 65535}));
  const auto& tcc = std::get<RtcpTransportCc>((*parsed)[6]);
  ASSERT_EQ(tcc.packets.size(), 4u);
  EXPECT_EQ(tcc.referenceTime, -3);
  EXPECT_EQ(tcc.packets[1].received, false);
  EXPECT_EQ(tcc.packets[2].deltaUs, 100000);
  EXPECT_EQ(tcc.packets[3].deltaUs, -500);
  const auto& fir = std::get<RtcpFirPacket>((*parsed)[7]);
  ASSERT_EQ(fir.entries.size(), 1u);
  EXPECT_EQ(fir.entries[0].ssrc, 14u);
  EXPECT_EQ(fir.entries[0].sequenceNumber, 7);
  EXPECT_EQ(std::get<RtcpBye>((*parsed)[8]).reason, "bye");

  // What the feedback controller reads.
  EXPECT_TRUE(std::holds_alternative<media::RtcpSenderReport>(toFeedback((*parsed)[0])));
  EXPECT_TRUE(std::holds_alternative<media::RtcpReceiverReport>(toFeedback((*parsed)[1])));
  // SDES has no feedback form of its own; it arrives as the catch-all that keeps the packet type.
  EXPECT_EQ(std::get<media::RtcpOther>(toFeedback((*parsed)[2])).packetType, 202);
  EXPECT_TRUE(std::holds_alternative<media::RtcpPli>(toFeedback((*parsed)[3])));
  EXPECT_TRUE(std::holds_alternative<media::RtcpRemb>(toFeedback((*parsed)[4])));
  EXPECT_TRUE(std::holds_alternative<media::RtcpFir>(toFeedback((*parsed)[7])));
}

TEST(Rtcp, ReducedSizeSinglePacketsParse) {
  std::vector<std::byte> pli;
  // The datagram is one 12-byte PLI with no sender or receiver report before it, and must be
  // accepted like that.
  appendPli(pli, RtcpPliPacket{1, 2});
  auto parsed = parseRtcp(pli);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::get<RtcpPliPacket>(parsed->at(0)).senderSsrc, 1u);
}

TEST(Rtcp, MalformedInputIsRejected) {
  struct Case {
    const char* name;
    std::vector<std::byte> data;
  } cases[] = {
      {"empty", {}},
      {"header cut", bytes({0x80, 200})},
      {"version", bytes({0x40, 201, 0, 1, 0, 0, 0, 1})},
      {"length beyond data", bytes({0x80, 201, 0, 9, 0, 0, 0, 1})},
      {"report blocks cut", bytes({0x81, 201, 0, 1, 0, 0, 0, 1})},
      {"sender report short", bytes({0x80, 200, 0, 1, 0, 0, 0, 1})},
      {"padding beyond packet", bytes({0xa0, 201, 0, 1, 0, 0, 0, 40})},
      {"zero padding", bytes({0xa0, 201, 0, 1, 0, 0, 0, 0})},
      {"sdes item cut", bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'})},
      {"bye count beyond data", bytes({0x83, 203, 0, 1, 0, 0, 0, 1})},
      {"feedback short", bytes({0x81, 206, 0, 1, 0, 0, 0, 1})},
      {"remb ssrcs beyond data",
       bytes({0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 5, 0, 0, 1})},
      {"fir entry cut", bytes({0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2})},
      {"nack without entries", bytes({0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"tcc chunks cut", bytes({0x8f, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 9, 0, 0, 0, 1})},
      {"tcc deltas cut",
       bytes({0x8f, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 0, 1, 0x20, 0x03, 0, 0})},
      {"second packet broken", bytes({0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 201, 0, 7})},
  };
  // Cases with a sound header and a malformed body fail because nothing else in the datagram can
  // be read: the REMB, for one, counts five sources and carries none. The last case differs: its
  // first packet is good, but the second claims seven words that are not there, so no boundary can
  // be trusted and everything is refused.
  for (const auto& c : cases)
    EXPECT_FALSE(parseRtcp(c.data).ok()) << c.name;
}

// A packet whose header frames it but whose body is malformed is left out and counted; the
// packets around it still arrive.
TEST(Rtcp, MalformedPacketIsSkippedAndCounted) {
  std::vector<std::byte> c;
  appendPli(c, RtcpPliPacket{1, 2});
  // The length of one word matches the 8 bytes present, so the parser can step over this packet
  // and find the NACK behind it.
  for (int b : {0x80, 200, 0, 1, 0, 0, 0, 1})  // a sender report without its sender info
    c.push_back(std::byte(b));
  appendNack(c, RtcpNack{3, 4, {7}});
  for (int b : {0x81, 206, 0, 1, 0, 0, 0, 1})  // a PLI without its media SSRC
    c.push_back(std::byte(b));
  // Starts at a value the test cannot produce, so a parser that never writes the count is caught;
  // the same holds for the second counter below.
  std::size_t skipped = 99;
  auto parsed = parseRtcp(c, &skipped);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(skipped, 2u);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(std::get<RtcpPliPacket>((*parsed)[0]).mediaSsrc, 2u);
  EXPECT_EQ(std::get<RtcpNack>((*parsed)[1]).lost, (std::vector<std::uint16_t>{7}));

  std::size_t none = 99;
  // The first 12 bytes are exactly the leading PLI, so nothing is skipped and the count must be
  // set to zero.
  ASSERT_TRUE(parseRtcp(std::span(c).first(12), &none).ok());
  EXPECT_EQ(none, 0u);
}

// Types and formats with no parser of ours are handed on as what they are; a feedback packet
// must still carry its two SSRCs whatever its format.
TEST(Rtcp, DispatchByTypeThenFormat) {
  struct Case {
    const char* name;
    std::vector<std::byte> packet;
    // Type and format are compared only when this is true, so the failing cases leave them at
    // their defaults.
    bool ok;
    std::uint8_t type = 0;
    std::uint8_t format = 0;
  } cases[] = {
      {"application-defined", bytes({0x80, 204, 0, 1, 0, 0, 0, 1}), true, 204, 0},
      {"transport feedback of another format", bytes({0x83, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}),
       true, 205, 3},
      {"slice loss indication", bytes({0x82, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}), true, 206, 2},
      {"application feedback that is not REMB",
       bytes({0x8f, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 'G', 'O', 'O', 'G'}), true, 206, 15},
      {"transport feedback of another format without its SSRCs",
       bytes({0x83, 205, 0, 1, 0, 0, 0, 1}), false},
      {"payload feedback of another format without its SSRCs", bytes({0x82, 206, 0, 1, 0, 0, 0, 1}),
       false},
  };
  for (const auto& c : cases) {
    auto parsed = parseRtcp(c.packet);
    ASSERT_EQ(parsed.ok(), c.ok) << c.name;
    // A refused packet has no value to look into, so the checks below must not run for it.
    if (!c.ok) continue;
    // get_if yields null for another alternative, which lets the assertion name the case; std::get
    // would throw instead.
    const auto* unknown = std::get_if<RtcpUnknown>(&parsed->at(0));
    ASSERT_NE(unknown, nullptr) << c.name;
    EXPECT_EQ(unknown->packetType, c.type) << c.name;
    // The format is the low five bits of the first byte: 0x83 gives 3 and 0x8f gives 15. Format 15
    // of type 206 ends up here when its identifier is not REMB.
    EXPECT_EQ(unknown->format, c.format) << c.name;
    EXPECT_EQ(std::get<media::RtcpOther>(toFeedback(parsed->at(0))).packetType, c.type) << c.name;
  }
}

// The packets of a compound are counted, well formed or not: a peer's datagram of tiny packets
// makes a bounded amount of work.
TEST(Rtcp, ACompoundHoldsAtMostSixtyFourPackets) {
  std::vector<std::byte> c;
  // Stops one short of the limit, so the malformed packet added next is the one that reaches it.
  for (std::size_t i = 0; i + 1 < kMaxRtcpPackets; ++i)
    appendPli(c, RtcpPliPacket{1, 2});
  for (int b : {0x80, 200, 0, 0})  // malformed, and counted
    c.push_back(std::byte(b));
  std::size_t skipped = 0;
  auto full = parseRtcp(c, &skipped);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size() + skipped, kMaxRtcpPackets);
  // One packet past the limit fails the whole parse; the datagram is not cut down to its first
  // packets.
  appendPli(c, RtcpPliPacket{1, 2});
  EXPECT_FALSE(parseRtcp(c).ok());
}
