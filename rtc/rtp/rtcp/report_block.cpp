/*
 * Reads and writes the 24-byte blocks that follow a report's own fixed fields, with the same field
 * order in both directions.
 */
#include "rtc/rtp/rtcp/report_block.h"

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

Result<std::vector<RtcpReportBlock>> parseReportBlocks(std::span<const std::byte> b, std::size_t at,
                                                       std::size_t count) {
  // The offset is tested first, or the subtraction could wrap. Dividing the remainder avoids an
  // overflowing product of count and size: 60 bytes from offset 24 leave 36, room for one block,
  // so a count of 2 fails.
  if (at > b.size() || (b.size() - at) / kRtcpReportBlockSize < count) {
    return makeError("rtcp report blocks cut");
  }
  std::vector<RtcpReportBlock> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i, at += kRtcpReportBlockSize) {
    RtcpReportBlock r;
    r.ssrc = u32(b, at);
    r.fractionLost = static_cast<std::uint8_t>(u8(b, at + 4));
    r.totalLost = u24(b, at + 5);
    r.lastSequenceNumber = u32(b, at + 8);
    r.jitter = u32(b, at + 12);
    r.lastSenderReport = u32(b, at + 16);
    r.delaySinceLastSR = u32(b, at + 20);
    out.push_back(r);
  }
  return out;
}

void appendReportBlock(std::vector<std::byte>& out, const RtcpReportBlock& r) {
  put32(out, r.ssrc);
  put8(out, r.fractionLost);
  put24(out, r.totalLost & 0xffffff);
  put32(out, r.lastSequenceNumber);
  put32(out, r.jitter);
  put32(out, r.lastSenderReport);
  put32(out, r.delaySinceLastSR);
}

}  // namespace kelto::rtc
