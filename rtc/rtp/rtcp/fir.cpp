/*
 * Converts full intra requests between the wire and a list of SSRC and sequence number pairs, with
 * both directions using the same 8-byte entry.
 */
#include "rtc/rtp/rtcp/fir.h"

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

namespace {
constexpr std::size_t kEntrySize = 8;
}  // namespace

Result<RtcpFirPacket> parseFir(const RtcpCommonHeader& h) {
  const std::span<const std::byte> b = h.payload;
  if (b.size() < kRtcpFeedbackHeaderSize) return makeError("rtcp feedback too short");
  // A 24-byte payload holds two entries, while 20 bytes is rejected. Exactly 8 bytes passes with
  // an empty list.
  if ((b.size() - kRtcpFeedbackHeaderSize) % kEntrySize != 0) {
    return makeError("rtcp fir entries cut");
  }
  RtcpFirPacket fir{u32(b, 0), u32(b, 4), {}};
  fir.entries.reserve((b.size() - kRtcpFeedbackHeaderSize) / kEntrySize);
  for (std::size_t at = kRtcpFeedbackHeaderSize; at < b.size(); at += kEntrySize) {
    fir.entries.push_back({u32(b, at), static_cast<std::uint8_t>(u8(b, at + 4))});
  }
  return fir;
}

void appendFir(std::vector<std::byte>& out, const RtcpFirPacket& fir) {
  const std::size_t at = beginRtcpPacket(out, kPsfbFir, kRtcpPsfb);
  put32(out, fir.senderSsrc);
  put32(out, fir.mediaSsrc);
  for (const auto& e : fir.entries) {
    put32(out, e.ssrc);
    put8(out, e.sequenceNumber);
    // The three reserved bytes complete the entry; without them parseFir would misread or reject
    // the packet. On reading they are skipped.
    put24(out, 0);
  }
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
