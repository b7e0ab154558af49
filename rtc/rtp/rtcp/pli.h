// Picture loss indication (RFC 4585 section 6.3.1): PT 206, FMT 1, no FCI.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=1   |    PT=206     |          length=2             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of media source                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Bytes after the SSRCs are ignored.
#pragma once

#include <vector>

#include "media/rtcp_feedback.h"
#include "rtc/rtp/rtcp/common_header.h"
#include "rtc/rtp/rtcp/feedback.h"

namespace kelto::rtc {

// Parsed straight into the form the feedback controller reads.
using RtcpPliPacket = media::RtcpPli;

Result<RtcpPliPacket> parsePli(const RtcpCommonHeader& header);
void appendPli(std::vector<std::byte>& out, const RtcpPliPacket& pli);

}  // namespace kelto::rtc
