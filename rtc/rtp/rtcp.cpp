/*
 * Turns received RTCP bytes into a list of typed messages and reduces those to the feedback
 * controller's narrower variant. parseRtcp walks the compound front to back: parseRtcpHeader
 * frames one packet, parseRtcpPacket picks the body parser, and the outcome is either appended or
 * counted as malformed. No state outlives a call.
 */
#include "rtc/rtp/rtcp.h"

#include <optional>

namespace kelto::rtc {
namespace {

// Lifts a typed parser's result into the variant and passes its error through unchanged, so every
// case of the dispatch has one return type.
template <class T>
Result<RtcpMessage> message(Result<T> parsed) {
  if (!parsed) return parsed.error();
  return RtcpMessage{std::move(*parsed)};
}

}  // namespace

Result<RtcpMessage> parseRtcpPacket(const RtcpCommonHeader& h) {
  switch (h.type) {
    case kRtcpSr:
      return message(parseSenderReport(h));
    case kRtcpRr:
      return message(parseReceiverReport(h));
    case kRtcpSdes:
      return message(parseSdes(h));
    case kRtcpBye:
      return message(parseBye(h));
    case kRtcpRtpfb:
      // Checked before the format is looked at, so even an unknown format with under 8 payload
      // bytes is an error, not an RtcpUnknown.
      if (h.payload.size() < kRtcpFeedbackHeaderSize) return makeError("rtcp feedback too short");
      switch (h.count) {
        case kRtpfbNack:
          return message(parseNack(h));
        case kRtpfbTransportCc:
          return message(parseTransportCc(h));
        default:
          break;
      }
      break;
    case kRtcpPsfb:
      if (h.payload.size() < kRtcpFeedbackHeaderSize) return makeError("rtcp feedback too short");
      switch (h.count) {
        case kPsfbPli:
          return message(parsePli(h));
        case kPsfbFir:
          return message(parseFir(h));
        case kPsfbApplication:
          // Format 15 is shared by application messages; one that isn't REMB falls through to
          // RtcpUnknown.
          if (isRemb(h)) return message(parseRemb(h));
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // An unknown packet counts as success: it stays in the list and isn't added to the malformed
  // count.
  return RtcpMessage{RtcpUnknown{h.type, h.count}};
}

Result<std::vector<RtcpMessage>> parseRtcp(std::span<const std::byte> data, std::size_t* skipped) {
  if (data.empty()) return makeError("rtcp packet empty");
  std::vector<RtcpMessage> out;
  std::optional<Error> firstError;
  std::size_t packets = 0;
  std::size_t malformed = 0;
  while (!data.empty()) {
    // Tested before the next header is read, so exactly 64 packets pass and a 65th fails.
    // Malformed bodies count too.
    if (packets == kMaxRtcpPackets) return makeError("rtcp compound too long");
    auto h = parseRtcpHeader(data);
    if (!h) return h.error();
    ++packets;
    auto m = parseRtcpPacket(*h);
    if (m) {
      out.push_back(std::move(*m));
    } else {
      ++malformed;
      if (!firstError) firstError = m.error();
    }
    // The next packet is found from the header's length alone, so a bad body doesn't lose the
    // packets after it.
    data = h->next;
  }
  // The input wasn't empty, so an empty list means every packet failed and firstError is set.
  if (out.empty()) return *firstError;
  if (skipped != nullptr) *skipped = malformed;
  return out;
}

media::RtcpPacket toFeedback(const RtcpMessage& m) {
  struct Visitor {
    media::RtcpPacket operator()(const RtcpSr& p) const {
      return media::RtcpSenderReport{p.ssrc, p.reports};
    }
    media::RtcpPacket operator()(const RtcpRr& p) const {
      return media::RtcpReceiverReport{p.ssrc, p.reports};
    }
    media::RtcpPacket operator()(const RtcpSdes&) const { return media::RtcpOther{kRtcpSdes}; }
    media::RtcpPacket operator()(const RtcpBye&) const { return media::RtcpOther{kRtcpBye}; }
    media::RtcpPacket operator()(const RtcpPliPacket& p) const { return p; }
    media::RtcpPacket operator()(const RtcpFirPacket& p) const { return p; }
    media::RtcpPacket operator()(const RtcpRembPacket& p) const { return p; }
    media::RtcpPacket operator()(const RtcpNack&) const { return media::RtcpOther{kRtcpRtpfb}; }
    media::RtcpPacket operator()(const RtcpTransportCc&) const {
      return media::RtcpOther{kRtcpRtpfb};
    }
    media::RtcpPacket operator()(const RtcpUnknown& p) const {
      return media::RtcpOther{p.packetType};
    }
  };
  return std::visit(Visitor{}, m);
}

}  // namespace kelto::rtc
