/*
 * Reads and writes receiver reports, leaving the block layout to the report block helpers.
 */
#include "rtc/rtp/rtcp/receiver_report.h"

#include <algorithm>

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

Result<RtcpRr> parseReceiverReport(const RtcpCommonHeader& h) {
  if (h.payload.size() < 4) return makeError("rtcp receiver report too short");
  RtcpRr rr;
  rr.ssrc = u32(h.payload, 0);
  // Blocks start at offset 4, after the sender's SSRC; an error in them fails the whole report.
  auto blocks = parseReportBlocks(h.payload, 4, h.count);
  if (!blocks) return blocks.error();
  rr.reports = std::move(*blocks);
  return rr;
}

void appendRr(std::vector<std::byte>& out, const RtcpRr& rr) {
  // Capped before the header is written, so its count matches the blocks that follow.
  const std::size_t n = std::min(rr.reports.size(), kRtcpMaxReportBlocks);
  const std::size_t at = beginRtcpPacket(out, static_cast<unsigned>(n), kRtcpRr);
  put32(out, rr.ssrc);
  for (std::size_t i = 0; i < n; ++i)
    appendReportBlock(out, rr.reports[i]);
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
