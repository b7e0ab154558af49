// Full intra request (RFC 5104 section 4.3.1): PT 206, FMT 4, one 8-byte FCI entry per
// source asked for a key frame. The media source SSRC of the common part is unused (zero).
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=4   |    PT=206     |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of media source (unused)                |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                              SSRC                             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   | Seq nr.       |    Reserved                                   |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   :                          more entries                         :
//
// The FCI must be whole entries.
#pragma once

#include <vector>

#include "media/rtcp_feedback.h"
#include "rtc/rtp/rtcp/common_header.h"
#include "rtc/rtp/rtcp/feedback.h"

namespace kelto::rtc {

// Parsed straight into the form the feedback controller reads.
using RtcpFirPacket = media::RtcpFir;

Result<RtcpFirPacket> parseFir(const RtcpCommonHeader& header);
void appendFir(std::vector<std::byte>& out, const RtcpFirPacket& fir);

}  // namespace kelto::rtc
