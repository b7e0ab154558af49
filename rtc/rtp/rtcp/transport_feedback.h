// Transport-wide feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01, section 3.1):
// PT 205, FMT 15.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|  FMT=15 |    PT=205     |           length              |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     SSRC of packet sender                     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                      SSRC of media source                     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |      base sequence number     |      packet status count      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                 reference time                | fb pkt. count |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |          packet chunk         |         packet chunk          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   .                                                               .
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |         packet chunk          |  recv delta   |  recv delta   |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   .                                                               .
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |           recv delta          |  recv delta   | zero padding  |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The reference time is signed, in 64 ms. A chunk is a run (0, status (2), length (13)), a
// vector of 14 one-bit statuses (1, 0, ...) or of 7 two-bit statuses (1, 1, ...). Status 0:
// not received; 1: received, one-byte delta; 2: received, two-byte signed delta (both in
// 250 us); 3: reserved.
#pragma once

#include <cstdint>
#include <vector>

#include "rtc/rtp/rtcp/common_header.h"
#include "rtc/rtp/rtcp/feedback.h"

namespace kelto::rtc {

struct RtcpTransportCc {
  struct Status {
    std::uint16_t sequenceNumber = 0;
    bool received = false;
    std::int32_t deltaUs = 0;  // receive delta to the previous received packet
  };
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::uint16_t baseSequenceNumber = 0;
  std::int32_t referenceTime = 0;  // in 64 ms
  std::uint8_t feedbackCount = 0;
  std::vector<Status> packets;
};

// The status count is the sender's word, and a run of 13 bits stands for up to 8191 statuses
// in two bytes: a packet has its statuses made, exactly the counted number, only once its
// chunks are known to reach the count and the deltas they need to be there.
Result<RtcpTransportCc> parseTransportCc(const RtcpCommonHeader& header);
// Statuses from the base sequence number on, in order; deltas in multiples of 250 us within
// -8192 ms ... 8191.75 ms.
void appendTransportCc(std::vector<std::byte>& out, const RtcpTransportCc& fb);

}  // namespace kelto::rtc
