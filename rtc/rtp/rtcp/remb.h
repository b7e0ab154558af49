// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb-03): an application layer
// feedback message, PT 206, FMT 15, told apart from others of its FMT by "REMB":
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=15  |   PT=206      |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of media source (0)                     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Unique identifier 'R' 'E' 'M' 'B'                            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  Num SSRC     | BR Exp    |  BR Mantissa (18)                 |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |   SSRC feedback (Num SSRC of them)                            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The bitrate is mantissa * 2^exp bits per second.
#pragma once

#include <vector>

#include "media/rtcp_feedback.h"
#include "rtc/rtp/rtcp/common_header.h"
#include "rtc/rtp/rtcp/feedback.h"

namespace kelto::rtc {

// Parsed straight into the form the feedback controller reads.
using RtcpRembPacket = media::RtcpRemb;

// Whether an application layer feedback packet carries the REMB identifier.
bool isRemb(const RtcpCommonHeader& header);
Result<RtcpRembPacket> parseRemb(const RtcpCommonHeader& header);
// A negative bitrate is written as 0; at most 255 SSRCs are written.
void appendRemb(std::vector<std::byte>& out, const RtcpRembPacket& remb);

}  // namespace kelto::rtc
