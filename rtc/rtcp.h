// RTCP (RFC 3550, RFC 4585, RFC 5104, draft-alvestrand-rmcat-remb-03,
// draft-holmer-rmcat-transport-wide-cc-extensions-01): a compound-packet parser with one
// parser per packet type, the packets our interceptors write, and the conversion to what the
// encoder feedback controller reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "media/rtcp_feedback.h"

namespace kelto::rtc {

using media::RtcpReportBlock;

struct RtcpSr {
  std::uint32_t ssrc = 0;
  std::uint64_t ntpTime = 0;
  std::uint32_t rtpTime = 0;
  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;
  std::vector<RtcpReportBlock> reports;
};

struct RtcpRr {
  std::uint32_t ssrc = 0;
  std::vector<RtcpReportBlock> reports;
};

struct RtcpSdes {
  struct Chunk {
    std::uint32_t ssrc = 0;
    std::string cname;  // empty when the chunk has none
  };
  std::vector<Chunk> chunks;
};

struct RtcpBye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;
};

// PLI, FIR and REMB are parsed straight into the form the feedback controller reads.
using RtcpPliPacket = media::RtcpPli;
using RtcpFirPacket = media::RtcpFir;
using RtcpRembPacket = media::RtcpRemb;

// Generic NACK, its PID/BLP pairs expanded to the lost sequence numbers.
struct RtcpNack {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::vector<std::uint16_t> lost;
};

struct RtcpTransportCc {
  struct Status {
    std::uint16_t sequenceNumber = 0;
    bool received = false;
    std::int32_t deltaUs = 0;  // receive delta to the previous received packet
  };
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::uint16_t baseSequenceNumber = 0;
  std::int32_t referenceTime = 0;  // in 64 ms
  std::uint8_t feedbackCount = 0;
  std::vector<Status> packets;
};

struct RtcpUnknown {
  std::uint8_t packetType = 0;
  std::uint8_t format = 0;
};

using RtcpMessage = std::variant<RtcpSr, RtcpRr, RtcpSdes, RtcpBye, RtcpPliPacket, RtcpFirPacket,
                                 RtcpRembPacket, RtcpNack, RtcpTransportCc, RtcpUnknown>;

// Bounds for hostile input.
inline constexpr std::size_t kMaxRtcpPackets = 64;

// Parses a compound (or, with reduced size, a single) RTCP packet. Every packet's common
// header is checked before its type's parser runs; any malformed packet fails the whole.
Result<std::vector<RtcpMessage>> parseRtcp(std::span<const std::byte> data);

// What the feedback controller reads: SR, RR, REMB, PLI and FIR; every other packet as its
// packet type.
media::RtcpPacket toFeedback(const RtcpMessage& m);

// Writers: each appends one packet to out.
void appendSr(std::vector<std::byte>& out, const RtcpSr& sr);
void appendRr(std::vector<std::byte>& out, const RtcpRr& rr);
void appendSdesCname(std::vector<std::byte>& out, std::uint32_t ssrc, std::string_view cname);
void appendPli(std::vector<std::byte>& out, const RtcpPliPacket& pli);
void appendRemb(std::vector<std::byte>& out, const RtcpRembPacket& remb);
// Lost sequence numbers in ascending order (modulo 2^16) become PID/BLP pairs.
void appendNack(std::vector<std::byte>& out, const RtcpNack& nack);
// Statuses from the base sequence number on, in order; deltas in multiples of 250 us within
// -8192 ms ... 8191.75 ms.
void appendTransportCc(std::vector<std::byte>& out, const RtcpTransportCc& fb);

}  // namespace kelto::rtc
