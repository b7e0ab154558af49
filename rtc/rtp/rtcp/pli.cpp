/*
 * Reads and writes picture loss indications, which consist of just the two SSRCs.
 */
#include "rtc/rtp/rtcp/pli.h"

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

Result<RtcpPliPacket> parsePli(const RtcpCommonHeader& h) {
  // Checked here as well as in parseRtcpPacket, because the u32 reads below do no bounds checking.
  if (h.payload.size() < kRtcpFeedbackHeaderSize) return makeError("rtcp feedback too short");
  return RtcpPliPacket{u32(h.payload, 0), u32(h.payload, 4)};
}

void appendPli(std::vector<std::byte>& out, const RtcpPliPacket& pli) {
  const std::size_t at = beginRtcpPacket(out, kPsfbPli, kRtcpPsfb);
  put32(out, pli.senderSsrc);
  put32(out, pli.mediaSsrc);
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
