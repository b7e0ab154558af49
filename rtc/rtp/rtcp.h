// RTCP (RFC 3550, RFC 4585, RFC 5104, draft-alvestrand-rmcat-remb-03,
// draft-holmer-rmcat-transport-wide-cc-extensions-01): the compound-packet parser, the one
// place that dispatches on packet type and feedback format, and the conversion to what the
// encoder feedback controller reads. Each packet type, with its wire layout, parser and
// writer, has a file of its own under rtc/rtp/rtcp/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "media/rtcp_feedback.h"
#include "rtc/rtp/rtcp/bye.h"
#include "rtc/rtp/rtcp/common_header.h"
#include "rtc/rtp/rtcp/fir.h"
#include "rtc/rtp/rtcp/generic_nack.h"
#include "rtc/rtp/rtcp/pli.h"
#include "rtc/rtp/rtcp/receiver_report.h"
#include "rtc/rtp/rtcp/remb.h"
#include "rtc/rtp/rtcp/sdes.h"
#include "rtc/rtp/rtcp/sender_report.h"
#include "rtc/rtp/rtcp/transport_feedback.h"

namespace kelto::rtc {

// A packet of a type or feedback format we do not read.
struct RtcpUnknown {
  std::uint8_t packetType = 0;
  std::uint8_t format = 0;
};

using RtcpMessage = std::variant<RtcpSr, RtcpRr, RtcpSdes, RtcpBye, RtcpPliPacket, RtcpFirPacket,
                                 RtcpRembPacket, RtcpNack, RtcpTransportCc, RtcpUnknown>;

// Bounds for hostile input.
inline constexpr std::size_t kMaxRtcpPackets = 64;

// One packet whose common header has been checked, by its type and then its format.
Result<RtcpMessage> parseRtcpPacket(const RtcpCommonHeader& header);

// Parses a compound (or, with reduced size, a single) RTCP packet. Every packet's common
// header is checked before its type's parser runs: a broken header, or more than
// kMaxRtcpPackets packets, fails the whole, since nothing after it can be framed. A packet
// whose body is malformed is left out and counted in `*skipped` (when given); a compound with
// no packet left fails with the first packet's error.
Result<std::vector<RtcpMessage>> parseRtcp(std::span<const std::byte> data,
                                           std::size_t* skipped = nullptr);

// What the feedback controller reads: SR, RR, REMB, PLI and FIR; every other packet as its
// packet type.
media::RtcpPacket toFeedback(const RtcpMessage& m);

}  // namespace kelto::rtc
