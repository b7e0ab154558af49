// Generic NACK (RFC 4585 section 6.2.1): PT 205, FMT 1, one or more 4-byte FCI entries, each a
// lost packet (PID) and a bitmask of the 16 after it that are lost too (BLP, bit i for
// PID + i + 1):
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| FMT=1   |    PT=205     |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of media source                         |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |            PID                |             BLP               |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   :                          more entries                         :
#pragma once

#include <cstdint>
#include <vector>

#include "rtc/rtp/rtcp/common_header.h"
#include "rtc/rtp/rtcp/feedback.h"

namespace kelto::rtc {

// The PID/BLP pairs expanded to the lost sequence numbers, in the order the entries give them.
struct RtcpNack {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::vector<std::uint16_t> lost;
};

Result<RtcpNack> parseNack(const RtcpCommonHeader& header);
// Lost sequence numbers in ascending order (modulo 2^16) become PID/BLP pairs.
void appendNack(std::vector<std::byte>& out, const RtcpNack& nack);

}  // namespace kelto::rtc
