// Receiver report (RFC 3550 section 6.4.2), PT 201, RC report blocks:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    RC   |   PT=RR=201   |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     SSRC of packet sender                     |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                 report blocks (24 bytes each)                 |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                  profile-specific extensions                  |
//
// Bytes after the blocks are a profile's extension and are ignored.
#pragma once

#include <cstdint>
#include <vector>

#include "rtc/rtp/rtcp/common_header.h"
#include "rtc/rtp/rtcp/report_block.h"

namespace kelto::rtc {

struct RtcpRr {
  std::uint32_t ssrc = 0;
  std::vector<RtcpReportBlock> reports;
};

Result<RtcpRr> parseReceiverReport(const RtcpCommonHeader& header);
// At most 31 report blocks are written.
void appendRr(std::vector<std::byte>& out, const RtcpRr& rr);

}  // namespace kelto::rtc
