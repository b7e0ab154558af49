/*
 * Converts between a sender report's payload and RtcpSr, leaving the blocks to parseReportBlocks
 * and appendReportBlock, so a cut block list fails the whole report.
 */
#include "rtc/rtp/rtcp/sender_report.h"

#include <algorithm>

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

namespace {
constexpr std::size_t kSenderInfoSize = 24;  // SSRC and sender info
}  // namespace

Result<RtcpSr> parseSenderReport(const RtcpCommonHeader& h) {
  const std::span<const std::byte> b = h.payload;
  if (b.size() < kSenderInfoSize) return makeError("rtcp sender report too short");
  RtcpSr sr;
  sr.ssrc = u32(b, 0);
  // The high word is widened before the shift, since a 32-bit value cannot be shifted by 32.
  sr.ntpTime = (std::uint64_t{u32(b, 4)} << 32) | u32(b, 8);
  sr.rtpTime = u32(b, 12);
  sr.packetCount = u32(b, 16);
  sr.octetCount = u32(b, 20);
  auto blocks = parseReportBlocks(b, kSenderInfoSize, h.count);
  if (!blocks) return blocks.error();
  sr.reports = std::move(*blocks);
  return sr;
}

void appendSr(std::vector<std::byte>& out, const RtcpSr& sr) {
  // The same capped number goes into the header and bounds the loop below, so the announced count
  // matches the blocks written: of 40 reports, the first 31.
  const std::size_t n = std::min(sr.reports.size(), kRtcpMaxReportBlocks);
  const std::size_t at = beginRtcpPacket(out, static_cast<unsigned>(n), kRtcpSr);
  put32(out, sr.ssrc);
  put32(out, static_cast<std::uint32_t>(sr.ntpTime >> 32));
  put32(out, static_cast<std::uint32_t>(sr.ntpTime & 0xffffffff));
  put32(out, sr.rtpTime);
  put32(out, sr.packetCount);
  put32(out, sr.octetCount);
  for (std::size_t i = 0; i < n; ++i)
    appendReportBlock(out, sr.reports[i]);
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
