// A report block of a sender or receiver report (RFC 3550 section 6.4.1), 24 bytes:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                 SSRC of the source reported on                |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   | fraction lost |       cumulative number of packets lost       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |           extended highest sequence number received           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                      interarrival jitter                      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         last SR (LSR)                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                   delay since last SR (DLSR)                  |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/result.h"
#include "media/rtcp_feedback.h"

namespace kelto::rtc {

using media::RtcpReportBlock;

inline constexpr std::size_t kRtcpReportBlockSize = 24;
// What the 5-bit count of a report can announce.
inline constexpr std::size_t kRtcpMaxReportBlocks = 31;

// `count` blocks from b[at...]; the bytes after them are the caller's.
Result<std::vector<RtcpReportBlock>> parseReportBlocks(std::span<const std::byte> b, std::size_t at,
                                                       std::size_t count);
void appendReportBlock(std::vector<std::byte>& out, const RtcpReportBlock& block);

}  // namespace kelto::rtc
