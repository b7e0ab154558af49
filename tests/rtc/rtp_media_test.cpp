// The media part of the stack without a browser: RTP packets, packetizer round trips, the
// RTCP parser, the interceptors (screen pacing on an injected clock, NACK, reports, chain
// order), the sample track and the answer's video section.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "rtc/media_peer_connection.h"
#include "rtc/media_sender.h"
#include "rtc/nack.h"
#include "rtc/rtcp.h"
#include "rtc/rtcp_reports.h"
#include "rtc/rtp_packet.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/screen_pacing.h"
#include "rtc/srtp_session.h"
#include "rtc/twcc.h"
#include "tests/rtc/allocation_counter.h"
#include "tests/rtc/loopback.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace std::chrono_literals;

namespace {

// Drives the media stack in memory: RTP headers and payload formats are written and parsed back,
// interceptors are bound in front of a writer that records packets, and peer connections answer a
// stored offer. Input comes from literal bytes or from this seeded generator, which gives the same
// bytes for the same size and seed. The interceptor tests share one order: bind the stream, pass
// packets through, then ask for the reports or look at the sink. Times are values the test
// supplies, so report intervals pass without waiting; the gathering tests at the end do wait, for
// a callback.
std::vector<std::byte> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out)
    b = std::byte(rng() & 0xff);
  return out;
}

// Takes ints so that numbers and character literals can stand in one list. Each value is converted
// to an unsigned char, so only its low eight bits are kept.
std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v)
    out.push_back(std::byte(x));
  return out;
}

// A NAL unit of a type, with a body free of start-code patterns.
std::vector<std::byte> nal(int header, std::size_t size, unsigned seed) {
  auto out = randomBytes(size, seed);
  // The first byte is overwritten, not added, so size is the whole unit's length and must be at
  // least 1.
  out[0] = std::byte(header);
  // With no zero after the header the body cannot hold 00 00 01, nor end in a zero that a splitter
  // would count to the next start code.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] == std::byte{0}) out[i] = std::byte{1};
  }
  return out;
}

// Records every packet written, marshalled.
class CaptureWriter final : public RtpWriter {
 public:
  // Stores prefix and body joined behind the header as one buffer of its own, so a packet can
  // still be compared after the sample it came from is gone. The returned size includes the
  // header.
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes& a) override {
    packets.push_back(marshalRtp(h, p));
    retransmissions.push_back(a.retransmission);
    return packets.back().size();
  }
  std::vector<std::vector<std::byte>> packets;
  // Runs parallel to packets: the same index is the same write, and true means the packet was sent
  // again.
  std::vector<bool> retransmissions;
};

// Joins the prefix and body of each payload inside the callback, so the result does not depend on
// how long the packetizer's buffers last. lastFlags may be null; otherwise it gains one entry for
// each payload, in the same order.
std::vector<std::vector<std::byte>> packetizeAll(Packetizer& p, std::span<const std::byte> frame,
                                                 std::size_t mtu, std::vector<bool>* lastFlags) {
  std::vector<std::vector<std::byte>> out;
  Status s = p.packetize(frame, mtu, [&](const RtpPayload& payload, bool last) -> Status {
    std::vector<std::byte> v(payload.prefix.begin(), payload.prefix.end());
    v.insert(v.end(), payload.body.begin(), payload.body.end());
    out.push_back(std::move(v));
    if (lastFlags) lastFlags->push_back(last);
    return {};
  });
  EXPECT_TRUE(s.ok());
  return out;
}

}  // namespace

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
    ASSERT_TRUE(h.setExtension(3, bytes({1, 2, 3})).ok());
    // Each form gets an id high in its own range; 200 does not fit the four id bits of the
    // one-byte form.
    std::uint8_t highId = profile == kTwoByteProfile ? 200 : 14;
    ASSERT_TRUE(h.setExtension(highId, bytes({9})).ok());
    auto payload = randomBytes(100, 1);
    auto packet = marshalRtp(h, {{}, payload});
    ASSERT_EQ(packet.size(), h.marshalSize() + payload.size());
    // The extension is padded to whole words. In the one-byte form the two elements take 1 + 3 and
    // 1 + 1 bytes, so 6 bytes grow to 8; in the two-byte form they take 2 + 3 and 2 + 1, which is
    // 8 already.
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
  // A header whose profile was never set goes by the limits of the one-byte form.
  RtpHeader h;
  EXPECT_FALSE(h.setExtension(15, bytes({1})).ok()) << "one-byte form has ids 1..14";
}

TEST(RtpPacket, MalformedPacketsFail) {
  auto good = marshalRtp(RtpHeader{}, {{}, randomBytes(10, 2)});
  // Each case breaks one rule. 0x40 is version 1. 0x8f counts 15 CSRCs where the data ends after
  // the fixed 12 bytes. The extension claims 5 words and has none. The padding byte says 9 with
  // two bytes behind the header. The element byte 0x2f is id 2 with 16 bytes, in an extension of a
  // single word.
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
  // Seconds fill the six bits above an eighteen-bit fraction. 1700000000 + 2208988800 is a
  // multiple of 64, so here the seconds part is 0 and the value is 65536.
  EXPECT_EQ(absSendTime(t), static_cast<std::uint32_t>((secs << 18) | (1u << 16)));
  // NTP counts seconds from 1900, which is 2208988800 before the Unix epoch; they are the upper 32
  // bits.
  EXPECT_EQ(ntpTime(t) >> 32, 1700000000ull + 2208988800ull);
}

TEST(Packetizer, Vp8RoundTripsAndRespectsTheMtu) {
  // Every payload spends one byte on the descriptor, so 1187 bytes just fill one payload of 1188,
  // and a frame of 1188 bytes needs a second.
  for (std::size_t size : {1u, 1187u, 1188u, 5000u, 70000u, 300000u}) {
    Vp8Packetizer p;
    auto frame = randomBytes(size, static_cast<unsigned>(size));
    std::vector<bool> last;
    auto payloads = packetizeAll(p, frame, 1188, &last);
    ASSERT_FALSE(payloads.empty());
    Vp8Depacketizer d;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), 1188u);
      // 0x10 is the descriptor's start bit. Only the first payload of a frame has it, which is how
      // the receiver tells a beginning from a continuation.
      EXPECT_EQ(payloads[i][0], std::byte(i == 0 ? 0x10 : 0x00));
      EXPECT_EQ(last[i], i + 1 == payloads.size());
      ASSERT_TRUE(d.push(payloads[i]).ok());
    }
    EXPECT_EQ(d.take(), frame) << size;
  }
}

TEST(Packetizer, H264UsesStapAForParameterSetsAndFuAForLargeUnits) {
  const std::vector<std::byte> sc4 = bytes({0, 0, 0, 1});
  const std::vector<std::byte> sc3 = bytes({0, 0, 1});
  // The payload limit is 1180. A unit of exactly that size leaves whole, as its own header byte
  // serves as the payload header; one byte more forces fragments.
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> nals;
    bool threeByteStartCodes;
  } cases[] = {
      {"idr with parameter sets",
       {nal(0x09, 2, 1), nal(0x67, 20, 2), nal(0x68, 6, 3), nal(0x65, 90000, 4)},
       false},
      {"small slices", {nal(0x41, 300, 5), nal(0x41, 500, 6)}, true},
      {"exactly the payload size", {nal(0x41, 1180, 7)}, false},
      {"one over", {nal(0x41, 1181, 8)}, false},
      {"large frame", {nal(0x67, 20, 9), nal(0x68, 6, 10), nal(0x65, 200000, 11)}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> frame;
    std::vector<std::byte> expected;
    for (const auto& n : c.nals) {
      const auto& sc = c.threeByteStartCodes ? sc3 : sc4;
      frame.insert(frame.end(), sc.begin(), sc.end());
      frame.insert(frame.end(), n.begin(), n.end());
      if ((std::to_integer<int>(n[0]) & 0x1f) == 9) continue;  // delimiters are left out
      // The depacketizer puts a four-byte start code before every unit, whichever length the input
      // used, so the expected frame is built with sc4 even when the input has sc3.
      expected.insert(expected.end(), sc4.begin(), sc4.end());
      expected.insert(expected.end(), n.begin(), n.end());
    }
    H264Packetizer p;
    std::vector<bool> last;
    auto payloads = packetizeAll(p, frame, 1180, &last);
    H264Depacketizer d;
    bool sawStap = false;
    bool sawFu = false;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_LE(payloads[i].size(), 1180u) << c.name;
      EXPECT_EQ(last[i], i + 1 == payloads.size()) << c.name;
      // The low five bits of the first byte tell the payload kind: 24 is a STAP-A, 28 an FU-A.
      int type = std::to_integer<int>(payloads[i][0]) & 0x1f;
      sawStap |= type == 24;
      sawFu |= type == 28;
      ASSERT_TRUE(d.push(payloads[i]).ok()) << c.name;
    }
    EXPECT_EQ(d.take(), expected) << c.name;
    // A delimiter may come ahead of the parameter sets, so the first two units are looked at.
    bool hasParams = std::to_integer<int>(c.nals[0][0]) == 0x67 ||
                     (c.nals.size() > 1 && std::to_integer<int>(c.nals[1][0]) == 0x67);
    // Checked in both directions: the slices of 300 and 500 bytes would fit one payload together,
    // yet they must not be aggregated.
    EXPECT_EQ(sawStap, hasParams) << c.name;
    bool large = false;
    for (const auto& n : c.nals)
      large |= n.size() > 1180;
    EXPECT_EQ(sawFu, large) << c.name;
  }
}

TEST(Packetizer, SplitAnnexBFindsEveryUnitBetweenStartCodes) {
  struct Case {
    const char* name;
    std::vector<std::byte> data;
    std::vector<std::vector<std::byte>> want;
  } cases[] = {
      {"bare unit", bytes({0x41, 0, 1, 2}), {bytes({0x41, 0, 1, 2})}},
      {"three- and four-byte codes",
       bytes({0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 6}),
       {bytes({0x67, 5}), bytes({0x68, 6})}},
      {"bytes before the first code are dropped",
       bytes({7, 7, 0, 0, 1, 0x41, 9}),
       {bytes({0x41, 9})}},
      {"trailing zeros belong to the next code",
       bytes({0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x41}),
       {bytes({0x41}), bytes({0x41})}},
      {"empty units are skipped", bytes({0, 0, 1, 0, 0, 1, 0x41, 3}), {bytes({0x41, 3})}},
      {"a code at the end", bytes({0, 0, 1, 0x41, 3, 0, 0, 1}), {bytes({0x41, 3})}},
      {"zeros without a one",
       bytes({0, 0, 1, 0x41, 0, 0, 2, 0, 0}),
       {bytes({0x41, 0, 0, 2, 0, 0})}},
  };
  for (const auto& c : cases) {
    // Also behind a unit of 40 bytes, where the search runs sixteen bytes at a time.
    for (std::size_t pad : {0, 40}) {
      // Only cases that open with a start code can follow the padding. Bytes in front of the first
      // code, as in the bare unit, would become part of the padding's unit and change what is
      // expected.
      if (pad > 0 && c.data[0] != std::byte{0}) continue;
      std::vector<std::byte> data;
      if (pad > 0) {
        // The padding is a unit of its own with no zeros in it, ended by the case's first start
        // code. It puts the case at offset 43, past the first sixteen-byte steps.
        data = bytes({0, 0, 1});
        data.resize(data.size() + pad, std::byte{0x55});
      }
      data.insert(data.end(), c.data.begin(), c.data.end());
      std::vector<std::vector<std::byte>> got;
      for (auto nal : splitAnnexB(data))
        got.emplace_back(nal.begin(), nal.end());
      if (pad > 0 && !got.empty()) got.erase(got.begin());  // the padding's own unit
      EXPECT_EQ(got, c.want) << c.name << ", pad " << pad;
    }
  }
}

TEST(Packetizer, DepacketizersRejectMalformedPayloads) {
  // One depacketizer takes all four bad payloads in turn, so a refusal must not leave state behind
  // that makes a later one pass. 0x18 is type 24 and announces a unit of 9 bytes with one there;
  // 0x1c is type 28, and its second byte 0x05 lacks the start bit 0x80.
  H264Depacketizer h;
  EXPECT_FALSE(h.push(bytes({0x18, 0x00, 0x09, 0x67})).ok()) << "stap-a longer than the data";
  EXPECT_FALSE(h.push(bytes({0x1c, 0x05, 0x01})).ok()) << "fu-a continuation without start";
  EXPECT_FALSE(h.push(bytes({0x1c})).ok());
  EXPECT_FALSE(h.push({}).ok());
  Vp8Depacketizer v;
  EXPECT_FALSE(v.push({}).ok());
  // The top bit of 0x90 announces an extension byte, and the payload ends before it.
  EXPECT_FALSE(v.push(bytes({0x90})).ok()) << "extension byte missing";
}

// ---- RTCP ----

TEST(Rtcp, CompoundRoundTripOfEveryType) {
  // All packets go into one buffer, and parseRtcp must return them in the order they were
  // appended; the indexes 0 to 8 below rely on that order.
  std::vector<std::byte> c;
  RtcpReportBlock block{0xabc, 12, 345, 70000, 17, 0x11223344, 655};
  appendSr(c, RtcpSr{1, 0x0102030405060708ull, 90000, 10, 12000, {block}});
  appendRr(c, RtcpRr{2, {block, block}});
  appendSdesCname(c, 3, "kelto-cname");
  appendPli(c, RtcpPliPacket{4, 5});
  appendRemb(c, RtcpRembPacket{6, 2500000, {7, 8}});
  // An entry is one sequence number and a mask for the 16 after it. 100 covers 101 to 116, so 117
  // needs a new entry, and 65535 can cover 3 across the wrap.
  appendNack(c, RtcpNack{9, 10, {100, 101, 116, 117, 65535, 3}});
  // The deltas go in steps of 250 microseconds. 250 is one step and fits a byte; 100000 is 400
  // steps and -500 is negative, so both need the two-byte form. The negative reference time checks
  // that its sign survives.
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
  // The reason is a length byte and its text: 3 and "bye" fill the third word, so no padding is
  // needed.
  for (int b : {0x81, 203, 0, 2, 0, 0, 0, 15, 3, int{'b'}, int{'y'}, int{'e'}})
    c.push_back(std::byte(b));
  auto parsed = parseRtcp(c);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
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
  // Allows one part in 100000, here 25 bit/s, for the rounding of the mantissa.
  EXPECT_NEAR(remb.bitrate, 2500000, 2500000 / 100000.0);
  EXPECT_EQ(remb.ssrcs, (std::vector<std::uint32_t>{7, 8}));
  std::vector<std::uint16_t> lost = std::get<RtcpNack>((*parsed)[5]).lost;
  // Sorted first, so the check is on which numbers are lost and not on the order the parser lists
  // them in.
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
  // Source descriptions have no feedback type of their own and are passed on as RtcpOther with
  // their packet type.
  EXPECT_EQ(std::get<media::RtcpOther>(toFeedback((*parsed)[2])).packetType, 202);
  EXPECT_TRUE(std::holds_alternative<media::RtcpPli>(toFeedback((*parsed)[3])));
  EXPECT_TRUE(std::holds_alternative<media::RtcpRemb>(toFeedback((*parsed)[4])));
  EXPECT_TRUE(std::holds_alternative<media::RtcpFir>(toFeedback((*parsed)[7])));
}

TEST(Rtcp, ReducedSizeSinglePacketsParse) {
  std::vector<std::byte> pli;
  // A PLI with no report in front of it: a compound packet would have to start with a report, the
  // reduced-size form need not.
  appendPli(pli, RtcpPliPacket{1, 2});
  auto parsed = parseRtcp(pli);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::get<RtcpPliPacket>(parsed->at(0)).senderSsrc, 1u);
}

TEST(Rtcp, MalformedInputIsRejected) {
  // Most cases make a count or length claim more than the bytes behind it. In "tcc deltas cut" the
  // chunk 0x2003 is a run of three received packets that need one delta byte each, and two bytes
  // are left. The last case shows that one broken packet fails the whole buffer, although the
  // packet before it is good.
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
  for (const auto& c : cases)
    EXPECT_FALSE(parseRtcp(c.data).ok()) << c.name;
}

namespace {

// A transport-wide feedback packet: base sequence number 100, `count` statuses, then the chunks
// and deltas as given, padded to a whole word.
std::vector<std::byte> transportCc(std::uint16_t count, std::initializer_list<std::uint16_t> chunks,
                                   std::initializer_list<int> deltas) {
  // Sender SSRC 1, media SSRC 2, then the base sequence number.
  std::vector<std::byte> body = bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 100});
  body.push_back(std::byte(count >> 8));
  body.push_back(std::byte(count & 0xff));
  // Three bytes of reference time, 0, and the feedback count, 7.
  for (int b : {0, 0, 0, 7})
    body.push_back(std::byte(b));
  for (std::uint16_t c : chunks) {
    body.push_back(std::byte(c >> 8));
    body.push_back(std::byte(c & 0xff));
  }
  for (int d : deltas)
    body.push_back(std::byte(d));
  // The zeros lie inside the packet, where a parser could take them for deltas. A case about
  // missing deltas must therefore fill its last word itself: 16 fixed bytes, one chunk and two
  // delta bytes make 20, and nothing is added.
  while (body.size() % 4 != 0)
    body.push_back(std::byte{0});
  // The length field counts words less one, and the header is one word, so the body's words are
  // the value as it stands. Only the low byte is set, which limits a body to 255 words.
  std::vector<std::byte> out = bytes({0x8f, 205, 0, static_cast<int>(body.size() / 4)});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// The status count is the peer's word: a packet gets as many statuses as its chunks carry, up to
// that count, and no more memory than those statuses take; a packet whose chunks or deltas do
// not reach the count is refused before anything is made for it.
TEST(Rtcp, TransportCcIsBoundByWhatThePacketCarries) {
  // The low 13 bits of a run chunk are its length, the two bits above them the status. Eight of
  // these runs give 65528 statuses and the chunk 0x0007 the last seven, together 65535.
  constexpr std::uint16_t kRun = 0x1fff;  // a run of 8191 "not received"
  struct Case {
    const char* name;
    std::vector<std::byte> packet;
    bool ok;
    // Stays 0 for refused packets, so for them the memory bound below is the constant alone.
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
    // The counter is read right before and after the parse. The packets were built with the table
    // and the failure texts come later, so neither is counted.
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
      // The expected number wraps as well: with 65535 statuses from base 100, index 65436 is
      // sequence number 0.
      EXPECT_EQ(fb.packets[i].sequenceNumber, static_cast<std::uint16_t>(100 + i)) << c.name;
      received += fb.packets[i].received ? 1 : 0;
    }
    EXPECT_EQ(received, c.received) << c.name;
  }
  // The deltas belong to the statuses in order.
  auto parsed = parseRtcp(transportCc(3, {0xc000 | (1 << 12) | (2 << 8)}, {4, 0xff, 0xfe}));
  ASSERT_TRUE(parsed.ok());
  const auto& fb = std::get<RtcpTransportCc>(parsed->at(0));
  // Steps of 250 microseconds: the byte 4 is 1000. The second status is "not received" and uses up
  // no delta, so ff fe goes to the third as a signed 16-bit -2.
  EXPECT_EQ(fb.packets[0].deltaUs, 1000);
  EXPECT_FALSE(fb.packets[1].received);
  EXPECT_EQ(fb.packets[2].deltaUs, -2 * 250);
}

// ---- Interceptors ----

TEST(NackResponder, ResendsWhatTheHistoryHolds) {
  NackResponderInterceptor nack(8);
  StreamInfo info;
  info.ssrc = 42;
  info.rtcpFeedback = {"nack", "nack pli"};
  auto sink = std::make_shared<CaptureWriter>();
  auto writer = nack.bindLocalStream(&info, sink);
  ASSERT_NE(writer, sink);
  RtpHeader h;
  h.ssrc = 42;
  const std::array<std::byte, 2> prefix{std::byte{0x7c}, std::byte{0x05}};
  std::vector<std::weak_ptr<const std::vector<std::byte>>> bodies;
  for (int i = 0; i < 20; ++i) {
    // Starts six below the wrap: i = 6 is sequence number 0.
    h.sequenceNumber = static_cast<std::uint16_t>(65530 + i);
    auto body = std::make_shared<const std::vector<std::byte>>(
        randomBytes(100 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    // Every other body comes with its owner: the history keeps a reference (the only one once
    // this iteration ends) instead of a copy.
    const std::shared_ptr<const void> owner = body;
    RtpAttributes a;
    // The attribute points at a shared_ptr local to this pass of the loop, so the history has to
    // take its own reference during write.
    if (i % 2 == 0) a.bodyOwner = &owner;
    ASSERT_TRUE(writer->write(h, {prefix, *body}, a).ok());
    // Weak pointers let the test see when a body is freed without keeping it alive.
    bodies.push_back(body);
  }
  ASSERT_EQ(sink->packets.size(), 20u);
  // Referenced bodies live while their packet is held, and go with it.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(bodies[static_cast<std::size_t>(i)].expired(), i % 2 != 0 || i < 12) << i;
  // 65530 + 19 = 13 (wrapped); the history holds the last 8: 6 ... 13.
  auto reader = nack.bindRTCPReader(nullptr);
  // 13 and 10 are still held; 5 and 65535 have left the history and are passed over without an
  // answer. The second message names an SSRC that was not bound, so its 13 brings nothing. Two
  // packets are resent, 22 in all.
  std::vector<RtcpMessage> msgs{RtcpNack{1, 42, {13, 10, 5, 65535}}, RtcpNack{1, 99, {13}}};
  reader->read({}, msgs);
  ASSERT_EQ(sink->packets.size(), 22u);
  EXPECT_EQ(sink->packets[20], sink->packets[19]) << "same SSRC, sequence number and bytes";
  // 10 was sent at i = 16, an even index, so this body was referenced. 13 was i = 19, whose body
  // was copied.
  EXPECT_EQ(sink->packets[21], sink->packets[16]) << "a referenced body";
  EXPECT_TRUE(sink->retransmissions[20]);
  StreamInfo noNack;
  noNack.ssrc = 7;
  // A stream that did not negotiate "nack" gets the next writer back unchanged, and no history is
  // kept for it.
  EXPECT_EQ(nack.bindLocalStream(&noNack, sink), sink);
}

// A gap wider than the list of missing packets asks for its newest packets, across the wrap of
// the sequence numbers too, and costs no more than the list holds.
TEST(NackGenerator, WideGapsAskForTheNewestPackets) {
  // The list holds 512 numbers ending just below the highest one received: 2010 - 512 = 1498.
  // Across the wrap, 64 - 512 is 65088. In "leaps" each step is 32000 ahead modulo 65536, which
  // still counts as forward, so only the last highest number, 62464, decides.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> received;
    std::uint16_t firstLost;
    std::uint16_t lastLost;
  } cases[] = {
      {"no wrap", {10, 2010}, 1498, 2009},
      {"across the wrap", {65000, 64}, 65088, 63},
      {"leaps", {0, 32000, 64000, 30464, 62464}, 61952, 62463},
  };
  for (const auto& c : cases) {
    NackGeneratorInterceptor gen;
    for (auto seq : c.received)
      gen.received(5, seq);
    auto nacks = gen.pending();
    ASSERT_EQ(nacks.size(), 1u) << c.name;
    const auto& lost = nacks[0].lost;
    ASSERT_EQ(lost.size(), 512u) << c.name;
    EXPECT_EQ(lost.front(), c.firstLost) << c.name;
    EXPECT_EQ(lost.back(), c.lastLost) << c.name;
    // Together with the size and both ends this proves the list has no gap or repeat; the cast
    // lets 0 follow 65535.
    for (std::size_t i = 1; i < lost.size(); ++i) {
      ASSERT_EQ(static_cast<std::uint16_t>(lost[i - 1] + 1), lost[i]) << c.name << " at " << i;
    }
  }
}

TEST(NackGenerator, ReportsGapsAtMostThreeTimes) {
  NackGeneratorInterceptor gen;
  // 2 arrives after 65535 and opens a gap of 0 and 1. The late 1 closes its part, so 0 alone is
  // left.
  for (std::uint16_t s : {65534, 65535, 2, 3, 1})
    gen.received(5, s);
  auto first = gen.pending();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].mediaSsrc, 5u);
  EXPECT_EQ(first[0].lost, (std::vector<std::uint16_t>{0}));
  (void)gen.pending();
  (void)gen.pending();
  // The first request and the two calls above use up the three; after that the loss is dropped
  // even though 0 never came.
  EXPECT_TRUE(gen.pending().empty());
}

// Only the sequence numbers in the ring below the highest are asked for: a late packet leaves
// the list, a loss that falls out of the ring is given up, and packets from before the first
// one (across the wrap too) or older than the ring change nothing.
TEST(NackGenerator, AsksOnlyWithinTheRingBelowTheHighest) {
  // Both ends are included. The counter is wider than the numbers so that it could pass 65535 and
  // end the loop.
  auto run = [](std::uint16_t from, std::uint16_t to) {
    std::vector<std::uint16_t> v;
    for (std::uint32_t s = from; s <= to; ++s)
      v.push_back(static_cast<std::uint16_t>(s));
    return v;
  };
  auto join = [](std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The ring reaches 512 below the highest number: with 513 on top the missing 1 is just inside,
  // with 514 it is out. In the case across the wrap, 65535 and 65000 count as before 0, so the
  // highest goes from 0 to 3 and they open no gap. The repeated 12 and 14 in the first case change
  // nothing.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> received;
    std::vector<std::uint16_t> lost;
  } cases[] = {
      {"late packets leave the list", {10, 14, 12, 12, 14}, {11, 13}},
      {"a loss 512 below the highest is still asked for", join({0}, run(2, 513)), {1}},
      {"a loss 513 below the highest is given up", join({0}, run(2, 514)), {}},
      {"before the first packet, across the wrap", {0, 65535, 65000, 3}, {1, 2}},
      {"older than the ring", join(join({0}, run(2, 600)), {1, 65000}), {}},
      {"a new stream starts with no losses", {40000}, {}},
  };
  for (const auto& c : cases) {
    NackGeneratorInterceptor gen;
    for (auto seq : c.received)
      gen.received(5, seq);
    const auto nacks = gen.pending();
    // Without losses no message is made at all, not one with an empty list.
    if (c.lost.empty()) {
      EXPECT_TRUE(nacks.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(nacks.size(), 1u) << c.name;
    EXPECT_EQ(nacks[0].lost, c.lost) << c.name;
  }
}

TEST(SenderReport, NtpAndRtpTimesDescribeTheSameInstant) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto now = t0;
  // The lambda captures by reference, so assigning to now moves the interceptor's clock.
  SenderReportInterceptor sr([&] { return now; });
  StreamInfo info;
  info.ssrc = 77;
  info.clockRate = 90000;
  auto sink = std::make_shared<CaptureWriter>();
  auto w = sr.bindLocalStream(&info, sink);
  // A bound stream is not reported until it has sent, because there is no packet yet whose RTP
  // time could be tied to a wall clock time.
  EXPECT_TRUE(sr.reports(now).empty()) << "nothing sent yet";
  RtpHeader h;
  h.ssrc = 77;
  h.timestamp = 0xfffff000;
  auto payload = randomBytes(1000, 3);
  RtpAttributes a;
  ASSERT_TRUE(w->write(h, {{}, payload}, a).ok());
  ASSERT_TRUE(w->write(h, {{}, payload}, a).ok());
  now = t0 + 500ms;
  auto reports = sr.reports(now);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ssrc, 77u);
  EXPECT_EQ(reports[0].ntpTime, ntpTime(now));
  // The last packet's timestamp is carried forward by the time since it was sent: 500 ms at 90 kHz
  // is 45000 ticks. The sum passes 2^32 and wraps to 40904.
  EXPECT_EQ(reports[0].rtpTime, static_cast<std::uint32_t>(0xfffff000u + 45000u));
  EXPECT_EQ(reports[0].packetCount, 2u);
  EXPECT_EQ(reports[0].octetCount, 2000u);
}

// The viewer's receiver reports carry a round trip only once a sender report has reached it;
// the bitrate controller takes a link without one for unconfirmed, so the first report of a
// stream goes out as soon as it has sent, not an interval later.
TEST(SenderReport, FirstAsSoonAsAStreamSendsThenEveryInterval) {
  // Stores the period and never runs the callback, which leaves the test to decide when reports
  // are made.
  struct Recorder final : MediaScheduler {
    std::vector<Duration> periods;
    void every(Duration period, std::function<void()>) override { periods.push_back(period); }
  } scheduler;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto now = t0;
  SenderReportInterceptor sr([&] { return now; });
  sr.useScheduler(scheduler);
  auto sink = std::make_shared<CaptureWriter>();
  StreamInfo a;
  a.ssrc = 1;
  StreamInfo b;
  b.ssrc = 2;
  auto wa = sr.bindLocalStream(&a, sink);
  auto wb = sr.bindLocalStream(&b, sink);
  ASSERT_EQ(scheduler.periods.size(), 1u);
  // The timer must tick at least this often, or a stream that has just begun to send would wait
  // longer than promised for its first report.
  EXPECT_LE(scheduler.periods[0], SenderReportInterceptor::kFirstReportWait);

  const auto send = [&](std::shared_ptr<RtpWriter>& w, std::uint32_t ssrc) {
    RtpHeader h;
    h.ssrc = ssrc;
    RtpAttributes attrs;
    ASSERT_TRUE(w->write(h, {{}, randomBytes(100, 1)}, attrs).ok());
  };
  // Moves the clock and collects the SSRCs due at that time. Calling it has an effect: a stream it
  // returns counts as reported and starts a new interval.
  const auto ssrcs = [&](std::chrono::milliseconds at) {
    now = t0 + at;
    std::vector<std::uint32_t> out;
    for (const auto& r : sr.reports(now))
      out.push_back(r.ssrc);
    return out;
  };
  EXPECT_TRUE(ssrcs(0ms).empty()) << "nothing sent yet";
  send(wa, 1);
  EXPECT_EQ(ssrcs(10ms), std::vector<std::uint32_t>{1}) << "the first report at once";
  EXPECT_TRUE(ssrcs(500ms).empty()) << "then not before the interval";
  send(wb, 2);
  EXPECT_EQ(ssrcs(600ms), std::vector<std::uint32_t>{2}) << "a later stream's first at once";
  // Stream 1 was reported at 10 ms and is due again one second later. Stream 2 keeps its own
  // rhythm from 600 ms, so the two are not reported together.
  EXPECT_EQ(ssrcs(1010ms), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(ssrcs(1500ms).empty());
  EXPECT_EQ(ssrcs(1600ms), std::vector<std::uint32_t>{2});
}

TEST(ReceiverReport, CountsLossAndEchoesTheLastSenderReport) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ReceiverReportInterceptor rr([&] { return now; });
  StreamInfo info;
  info.ssrc = 9;
  auto reader = rr.bindRemoteStream(info, nullptr);
  RtpHeader h;
  h.ssrc = 9;
  // Leaves out 12: five numbers from 10 to 14, four packets.
  for (std::uint16_t s : {10, 11, 13, 14}) {
    h.sequenceNumber = s;
    reader->read(h, {});
  }
  // Only the SSRC and the NTP time matter here; the arrival time is passed along so that the delay
  // can be measured from it.
  rr.senderReport(RtcpSr{9, 0x0000123456780000ull, 0, 0, 0, {}}, now);
  now += 1s;
  auto report = rr.report(now);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->reports.size(), 1u);
  EXPECT_EQ(report->reports[0].totalLost, 1u);
  EXPECT_EQ(report->reports[0].lastSequenceNumber, 14u);
  // One lost of five expected, in 256ths: 51.
  EXPECT_EQ(report->reports[0].fractionLost, 256 / 5);
  // The low 16 bits of the seconds and the high 16 of the fraction, 0x1234 and 0x5678.
  EXPECT_EQ(report->reports[0].lastSenderReport, 0x12345678u);
  // One second in units of 1/65536 s.
  EXPECT_EQ(report->reports[0].delaySinceLastSR, 65536u);
}

TEST(TwccFeedback, ReportsArrivalsWithLossesAndDeltas) {
  TwccFeedbackInterceptor twcc;
  auto t = std::chrono::steady_clock::time_point(10s);
  twcc.received(3, 100, t);
  twcc.received(3, 102, t + 5ms);
  // 101 comes after 102, so time order and number order differ; the statuses are listed by number.
  twcc.received(3, 101, t + 6ms);
  twcc.received(3, 104, t + 20ms);
  auto fbs = twcc.feedback();
  ASSERT_EQ(fbs.size(), 1u);
  std::vector<std::byte> out;
  // The feedback goes through the writer and parser, so the checks see the deltas as a peer would
  // read them.
  appendTransportCc(out, fbs[0]);
  auto parsed = parseRtcp(out);
  ASSERT_TRUE(parsed.ok());
  const auto& fb = std::get<RtcpTransportCc>(parsed->at(0));
  EXPECT_EQ(fb.baseSequenceNumber, 100);
  ASSERT_EQ(fb.packets.size(), 5u);
  EXPECT_TRUE(fb.packets[1].received);
  EXPECT_FALSE(fb.packets[3].received);
  // Each delta is taken from the received packet before it in number order. 101 came at 6 ms, 102
  // at 5 ms and 104 at 20 ms, which gives 6000, -1000 and 15000; the lost 103 has none and is
  // stepped over.
  EXPECT_EQ(fb.packets[1].deltaUs, 6000);
  EXPECT_EQ(fb.packets[2].deltaUs, -1000) << "102 arrived before 101";
  EXPECT_EQ(fb.packets[4].deltaUs, 15000) << "104 arrived 15 ms after 102";
  // Arrivals that were reported are not reported a second time.
  EXPECT_TRUE(twcc.feedback().empty());
}

// A peer whose transport-wide sequence numbers leap ahead gets its newest arrivals reported,
// not a status for each of the numbers leapt over (an RTCP flood for a few packets in).
TEST(TwccFeedback, LeapsAheadAreReportedWithinTheSpan) {
  // Each leap is 30000 modulo 65536, less than half the range, so it counts as forward: 60000 +
  // 30000 wraps to 24464.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> before;  // reported first
    std::vector<std::uint16_t> leaps;   // then these, 30000 apart and wrapping
  } cases[] = {
      {"within one interval", {}, {0, 30000, 60000, 24464, 54464}},
      {"after a report", {7, 8}, {30008, 60008}},
  };
  for (const auto& c : cases) {
    TwccFeedbackInterceptor twcc;
    auto t = std::chrono::steady_clock::time_point(10s);
    // Reported on their own first, so that the leap starts from a base already sent and not from
    // an empty state.
    for (auto seq : c.before)
      twcc.received(3, seq, t);
    if (!c.before.empty()) {
      ASSERT_EQ(twcc.feedback().size(), 1u) << c.name;
    }
    for (auto seq : c.leaps) {
      t += 1ms;
      twcc.received(3, seq, t);
    }
    std::size_t statuses = 0;
    std::optional<RtcpTransportCc::Status> newest;
    for (const auto& fb : twcc.feedback()) {
      // Summed over all packets, so a long span split into several messages would still break the
      // bound.
      statuses += fb.packets.size();
      std::vector<std::byte> out;
      appendTransportCc(out, fb);
      ASSERT_TRUE(parseRtcp(out).ok()) << c.name;
      // Overwritten each time, so the last status of the last message that has one remains.
      if (!fb.packets.empty()) newest = fb.packets.back();
    }
    EXPECT_LE(statuses, static_cast<std::size_t>(TwccFeedbackInterceptor::kMaxReportSpan))
        << c.name;
    ASSERT_TRUE(newest) << c.name;
    EXPECT_EQ(newest->sequenceNumber, c.leaps.back()) << c.name;
    EXPECT_TRUE(newest->received) << c.name;
  }
}

// Records the order in which interceptors see an outgoing packet and incoming RTCP.
class OrderInterceptor final : public Interceptor {
 public:
  // Keeps a reference to the log, which must outlive the interceptor and the writers and readers
  // it hands out.
  OrderInterceptor(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo*,
                                             std::shared_ptr<RtpWriter> next) override {
    struct W final : RtpWriter {
      std::string name;
      std::vector<std::string>* log;
      std::shared_ptr<RtpWriter> next;
      Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p,
                                RtpAttributes& a) override {
        // Logged before the call is passed on, so the log shows the order in which the chain is
        // entered.
        log->push_back("write " + name);
        return next->write(h, p, a);
      }
    };
    auto w = std::make_shared<W>();
    w->name = name_;
    w->log = &log_;
    w->next = std::move(next);
    return w;
  }
  std::shared_ptr<RtcpReader> bindRTCPReader(std::shared_ptr<RtcpReader> next) override {
    struct R final : RtcpReader {
      std::string name;
      std::vector<std::string>* log;
      std::shared_ptr<RtcpReader> next;
      void read(std::span<const std::byte> raw, std::span<const RtcpMessage> m) override {
        log->push_back("read " + name);
        // The innermost reader is bound with null and ends the chain here. The writer above has no
        // such check and needs a next one.
        if (next) next->read(raw, m);
      }
    };
    auto r = std::make_shared<R>();
    r->name = name_;
    r->log = &log_;
    r->next = std::move(next);
    return r;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(InterceptorChain, FirstRegisteredIsNearestTheNetwork) {
  std::vector<std::string> log;
  InterceptorRegistry registry;
  for (const char* name : {"pacer", "nack", "reports"}) {
    // name is captured by value, as the factory runs in build(), after the loop is over; log is
    // captured by reference and shared by all three.
    registry.add(std::make_shared<FunctionInterceptorFactory>(
        [&log, name]() -> Result<std::unique_ptr<Interceptor>> {
          return std::unique_ptr<Interceptor>(std::make_unique<OrderInterceptor>(name, log));
        }));
  }
  auto chain = registry.build("pc");
  ASSERT_TRUE(chain.ok());
  auto sink = std::make_shared<CaptureWriter>();
  StreamInfo info;
  auto w = (*chain)->bindLocalStream(&info, sink);
  RtpAttributes a;
  ASSERT_TRUE(w->write(RtpHeader{}, {}, a).ok());
  auto r = (*chain)->bindRTCPReader(nullptr);
  r->read({}, {});
  // An outgoing packet enters at the last one registered and reaches the sink from the first;
  // incoming RTCP runs the other way. Changing the order of registration changes both paths.
  EXPECT_EQ(log, (std::vector<std::string>{"write reports", "write nack", "write pacer",
                                           "read pacer", "read nack", "read reports"}));
}

// ---- The track ----

TEST(SampleTrack, TimestampsFollowDurationsAndPacketsCarryMarkerAndSequence) {
  auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
  ASSERT_TRUE(track.ok());
  auto sink = std::make_shared<CaptureWriter>();
  ASSERT_TRUE((*track)->WriteSample({media::ByteBuffer(10), 33ms}).ok()) << "unbound: dropped";
  (*track)->bind(0xabcdef, 96, sink, 65534, 0xfffffff0);
  // 66666666 ns, a third of a nanosecond-rounded 15th away from a whole number of ticks, so the
  // rounding of timestamps shows.
  const auto fifteenth = std::chrono::nanoseconds(1000000000 / 15);
  for (std::size_t size : {3000u, 100u, 100u}) {
    media::ByteBuffer b(size);
    ASSERT_TRUE((*track)->WriteSample({std::move(b), fifteenth}).ok());
  }
  // Before bind the sample was accepted and dropped, so it has used no sequence number and is not
  // among these.
  ASSERT_EQ(sink->packets.size(), 5u);  // 3000 bytes in 3 packets, then 1 and 1
  std::vector<std::uint32_t> ts;
  for (std::size_t i = 0; i < sink->packets.size(); ++i) {
    auto p = parseRtp(sink->packets[i]);
    ASSERT_TRUE(p.ok());
    EXPECT_LE(sink->packets[i].size(), kRtpMtu - 8);
    EXPECT_EQ(p->header.ssrc, 0xabcdefu);
    EXPECT_EQ(p->header.payloadType, 96);
    EXPECT_EQ(p->header.sequenceNumber, static_cast<std::uint16_t>(65534 + i));
    // The marker is on the last packet of each sample: index 2 ends the three packets of the
    // first, 3 and 4 are samples of one packet.
    EXPECT_EQ(p->header.marker, i == 2 || i == 3 || i == 4);
    ts.push_back(p->header.timestamp);
  }
  EXPECT_EQ(ts[0], 0xfffffff0u);
  EXPECT_EQ(ts[2], 0xfffffff0u);
  EXPECT_EQ(ts[3], 0xfffffff0u + 5999u) << "66666666 ns at 90 kHz, truncated";
  // Converted from the summed duration: 11999 ticks. Adding the truncated 5999 twice would give
  // 11998 and drift further with every frame.
  EXPECT_EQ(ts[4], 0xfffffff0u + 12000u - 1u) << "133333332 ns: the remainder is kept";
  // An unsupported codec is refused when the track is made, not at the first sample.
  EXPECT_FALSE(newLocalSampleTrack({"video/VP9", 90000, 0, "", {}}, "v", "s").ok());
}

// A connection that has closed (the peer left, or it failed) closes the track: the streaming
// loop ends quietly on media::kTrackClosed. Any other refused packet is the write's own error.
TEST(SampleTrack, AClosedConnectionClosesTheTrack) {
  struct Refusing final : RtpWriter {
    Error error;
    Result<std::size_t> write(const RtpHeader&, const RtpPayload&, RtpAttributes&) override {
      return error;
    }
  };
  // Only the first pair differs between what the writer returns and what the track reports; the
  // other errors must come through unchanged, so a canceled write is not taken for a closed track.
  const std::pair<Error, Error> cases[] = {
      {kConnectionClosed, media::kTrackClosed},
      {makeError("srtp not ready"), makeError("srtp not ready")},
      {kCanceled, kCanceled}};
  for (const auto& [refused, want] : cases) {
    auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
    ASSERT_TRUE(track.ok());
    auto writer = std::make_shared<Refusing>();
    writer->error = refused;
    (*track)->bind(1, 96, writer, 0, 0);
    auto st = (*track)->WriteSample({media::ByteBuffer(100), 33ms});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), want) << refused.message;
  }
  // The connection's own refusal once it is stopped is that error.
  MediaSender sender;
  sender.stop();
  // As long as a bare RTP header. The contents do not matter, since a stopped sender refuses
  // before it would send.
  const std::array<std::byte, 12> packet{};
  EXPECT_EQ(sender.send(packet, false).error(), kConnectionClosed);
}

TEST(SampleTrack, ResentPacketsMatchTheOriginalsAfterTheSampleIsGone) {
  // Parameter sets leave as a STAP-A the packetizer builds (a copy in the history), the rest as
  // pieces of the sample (references to it).
  auto track = newLocalSampleTrack({"video/H264", 90000, 0, "", {}}, "video", "screen");
  ASSERT_TRUE(track.ok());
  NackResponderInterceptor nack;
  // Built with the default history size, which has to hold all packets of the three frames for the
  // check below.
  StreamInfo info;
  info.ssrc = 5;
  info.rtcpFeedback = {"nack"};
  auto sink = std::make_shared<CaptureWriter>();
  (*track)->bind(5, 102, nack.bindLocalStream(&info, sink), 100, 0);
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<std::byte> annexB;
    for (const auto& n : {nal(0x67, 20, 1), nal(0x68, 6, 2), nal(0x65, 5000, 3 + frame),
                          nal(0x41, 300, 9 + frame)}) {
      annexB.insert(annexB.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
      annexB.insert(annexB.end(), n.begin(), n.end());
    }
    media::ByteBuffer sample(annexB.size());
    std::memcpy(sample.data(), annexB.data(), annexB.size());
    // The sample is moved into the track, so once the call returns only the history can keep its
    // bytes alive for a resend.
    ASSERT_TRUE((*track)->WriteSample({std::move(sample), 33ms}).ok());
  }
  const std::size_t sent = sink->packets.size();
  ASSERT_GT(sent, 12u);
  RtcpNack all{1, 5, {}};
  // The track was bound with first sequence number 100, so these are exactly the numbers it used.
  for (std::size_t i = 0; i < sent; ++i)
    all.lost.push_back(static_cast<std::uint16_t>(100 + i));
  std::vector<RtcpMessage> msgs{all};
  nack.bindRTCPReader(nullptr)->read({}, msgs);
  // Every packet is found and sent again, in the order asked for, which lets the second half of
  // the sink be compared with the first index by index.
  ASSERT_EQ(sink->packets.size(), 2 * sent);
  for (std::size_t i = 0; i < sent; ++i)
    EXPECT_EQ(sink->packets[sent + i], sink->packets[i]) << "packet " << i;
}

// ---- The answer's video section ----

namespace {
std::string fixture(const char* name) {
  // A file that cannot be opened gives an empty string and no error here; the test then fails
  // where it uses the offer.
  std::ifstream in(std::string(KELTO_RTC_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(MediaAnswer, VideoSectionCarriesTheCodecExtensionsMsidAndSsrc) {
  struct Case {
    RtpCodecCapability codec;
    const char* rtpmap;
  } cases[] = {
      {{"video/VP8", 90000, 0, "", {}}, "a=rtpmap:96 VP8/90000"},
      {{"video/H264",
        90000,
        0,
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
        {}},
       "a=rtpmap:102 H264/90000"},
  };
  for (const auto& c : cases) {
    // An atomic cannot be copied, so the connection is handed a reference. It is declared before
    // pc, as is candidates, so that both are destroyed after it.
    std::atomic<std::uint64_t> gen{0};
    std::vector<std::string> candidates;
    const auto opts = onLoopback<MediaPeerConnectionOptions>();
    auto pc = newPeerConnection(
        {}, [&](const std::string& candidate) { candidates.push_back(candidate); }, {}, 2500, gen,
        [] { return std::int64_t{0}; }, opts);
    ASSERT_TRUE(pc.ok()) << pc.error().message;
    ASSERT_TRUE((*pc)->setRemoteOffer(fixture("chromium_offer_video_recvonly_control.sdp")).ok());
    auto track = newLocalSampleTrack(c.codec, "video", "screen");
    ASSERT_TRUE(track.ok());
    auto sender = (*pc)->addTrack(*track);
    ASSERT_TRUE(sender.ok());
    auto ssrc = (*sender)->getParameters().encodings.at(0).ssrc;
    EXPECT_NE(ssrc, 0u);
    // The same track a second time is refused, as the connection sends one video stream.
    EXPECT_FALSE((*pc)->addTrack(*track).ok()) << "one video track";
    auto answer = (*pc)->createAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const std::string& sdp = *answer;
    // Cut down to the video section, so that a line of another section cannot satisfy the
    // searches. This relies on the data section coming after the video one in the answer.
    auto video = sdp.substr(sdp.find("m=video"), sdp.find("m=application") - sdp.find("m=video"));
    EXPECT_NE(video.find(c.rtpmap), std::string::npos) << video;
    for (const char* want :
         {"a=sendonly", "a=msid:screen video", "nack pli", "ccm fir", "goog-remb", "transport-cc",
          "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
          "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
          "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
          "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid", "a=rtcp-rsize"}) {
      EXPECT_NE(video.find(want), std::string::npos) << want << "\n" << video;
    }
    // The SSRC in the answer must be the one the sender reports, or the receiver could not match
    // the packets to the track.
    EXPECT_NE(video.find("a=ssrc:" + std::to_string(ssrc) + " cname:"), std::string::npos);
    // None of these may be in the section: there is no retransmission stream, so nothing may refer
    // to one or group SSRCs with it.
    for (const char* absent : {"rtx", "apt=", "ssrc-group", "toffset", "VP9"}) {
      EXPECT_EQ(video.find(absent), std::string::npos) << absent << "\n" << video;
    }
    (*pc)->close();
    // Closing must end a read with an error and not leave it blocked, so that a loop reading RTCP
    // can finish.
    auto read = (*sender)->readRtcp();
    ASSERT_FALSE(read.ok()) << "the reader fails once the connection is closed";
    EXPECT_EQ(read.error().message, "rtp sender closed");
  }
}

// A payload type is a number in 0..127 written as one: the screen track is never answered
// under anything else, whatever rtpmap lines the offer carries.
TEST(MediaAnswer, OnlyRtpPayloadTypesAreAnswered) {
  const std::string base = fixture("chromium_offer_video_recvonly_control.sdp");
  const char* kFormats = "m=video 9 UDP/TLS/RTP/SAVPF 96 ";
  // The third number is 2^32: cut to 32 bits it would read as 0, the very number its rtpmap line
  // gives to VP8. The negative one is paired with a wildcard line, so a parser that let it through
  // could find a codec for it.
  struct Case {
    const char* name;
    const char* formats;  // put before 96
    const char* rtpmap;
  } cases[] = {
      {"above 127", "200", "a=rtpmap:200 VP8/90000"},
      {"negative", "-1", "a=rtpmap:* VP8/90000"},
      {"beyond 32 bits", "4294967296", "a=rtpmap:0 VP8/90000"},
  };
  for (const auto& c : cases) {
    std::string offer = base;
    // The bad entry goes before 96 so that it would be preferred if it were accepted. If the text
    // is not found, replace throws, so a changed fixture cannot turn this into a test of the plain
    // offer.
    offer.replace(offer.find(kFormats), std::strlen(kFormats),
                  std::string("m=video 9 UDP/TLS/RTP/SAVPF ") + c.formats + " 96 ");
    offer.insert(offer.find("a=rtpmap:96 VP8/90000"), std::string(c.rtpmap) + "\r\n");
    std::atomic<std::uint64_t> gen{0};
    const auto opts = onLoopback<MediaPeerConnectionOptions>();
    auto pc = newPeerConnection(
        {}, {}, {}, 2500, gen, [] { return std::int64_t{0}; }, opts);
    ASSERT_TRUE(pc.ok()) << pc.error().message;
    ASSERT_TRUE((*pc)->setRemoteOffer(offer).ok()) << c.name;
    auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
    ASSERT_TRUE(track.ok());
    ASSERT_TRUE((*pc)->addTrack(*track).ok());
    auto answer = (*pc)->createAnswer();
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().message;
    auto parsed = parseSdp(*answer);
    ASSERT_TRUE(parsed.ok()) << c.name;
    // 96 alone is left: the bad entry is skipped and does not fail the whole offer.
    EXPECT_EQ(parsed->media.at(0).formats, std::vector<std::string>{"96"}) << c.name;
    EXPECT_TRUE(parsed->media.at(0).codec(96)) << c.name;
    (*pc)->close();
  }
}

// ---- newPeerConnection ----

namespace {

// mu guards both candidates and complete, as the connection's callbacks may run on another thread.
// It has to outlive the connection that writes to it.
struct Gathered {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool complete = false;
};

// Builds a connection for the fixture offer with this ICE transport policy, answers, and waits
// for the end of gathering.
void gather(IceTransportPolicy policy, Gathered& g) {
  std::atomic<std::uint64_t> gen{0};
  auto opts = onLoopback<MediaPeerConnectionOptions>();
  opts.iceTransportPolicy = policy;
  auto pc = newPeerConnection(
      {},
      [&](const std::string& candidate) {
        std::lock_guard lock(g.mu);
        g.candidates.push_back(candidate);
      },
      {}, 0, gen, [] { return std::int64_t{0}; }, opts);
  // A failed assertion leaves only this function; the test that called it goes on and looks at
  // whatever was gathered.
  ASSERT_TRUE(pc.ok()) << pc.error().message;
  (*pc)->connection().onGatheringComplete([&] {
    std::lock_guard lock(g.mu);
    g.complete = true;
    g.cv.notify_all();
  });
  ASSERT_TRUE((*pc)->setRemoteOffer(fixture("chromium_offer_video_recvonly_control.sdp")).ok());
  auto answer = (*pc)->createAnswer();
  ASSERT_TRUE(answer.ok());
  // Comes after the completion handler is in place, so the end of gathering cannot be missed.
  ASSERT_TRUE((*pc)->setLocalDescription(*answer).ok());
  std::unique_lock lock(g.mu);
  // The predicate is checked before waiting, so a completion that came earlier counts too. The
  // limit turns a gathering that never ends into a failure instead of a hang.
  ASSERT_TRUE(g.cv.wait_for(lock, 10s, [&] { return g.complete; })) << "gathering did not end";
  // Released before close, since a callback that runs during it would need the same mutex.
  lock.unlock();
  (*pc)->close();
}

}  // namespace

TEST(NewPeerConnection, EveryLocalCandidateIsHandedOnWithTheFourKeys) {
  Gathered g;
  gather(IceTransportPolicy::All, g);
  ASSERT_FALSE(g.candidates.empty()) << "host candidates";
  for (const auto& candidate : g.candidates) {
    auto doc = json::parseObject(candidate);
    ASSERT_TRUE(doc.ok()) << candidate;
    EXPECT_EQ(candidate.find(R"("usernameFragment":null)") != std::string::npos, true) << candidate;
    // Searched in the raw text, because the exact spelling matters: the candidate value must start
    // with its own "candidate:" prefix.
    for (const char* key : {R"("candidate":"candidate:)", R"("sdpMid":")", R"("sdpMLineIndex":)"})
      EXPECT_NE(candidate.find(key), std::string::npos) << key << " in " << candidate;
    // No ICE servers were given, so host candidates are the only kind possible.
    EXPECT_NE(candidate.find(" typ host"), std::string::npos) << candidate;
  }
}

TEST(NewPeerConnection, RelayPolicyGathersNoHostCandidates) {
  Gathered g;
  // gather still waits for completion here: with nothing to gather, the end must be announced all
  // the same.
  gather(IceTransportPolicy::Relay, g);
  EXPECT_TRUE(g.candidates.empty()) << "no relay server: nothing to gather";
}

TEST(NewPeerConnection, BadPacingBitrateFailsTheConstruction) {
  std::atomic<std::uint64_t> gen{0};
  // The other tests pass 2500 and 0 in this place, and both are accepted. A rate out of range is
  // an error of the call itself, so the caller gets no connection to close.
  auto pc = newPeerConnection({}, {}, {}, 1000001, gen, {});
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().message, "invalid screen pacing bitrate");
}
