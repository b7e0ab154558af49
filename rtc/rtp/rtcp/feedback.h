// The common part of the feedback messages (RFC 4585 section 6.1): PT 205 (transport layer) or
// 206 (payload-specific), FMT in the count field, then the two SSRCs and the feedback control
// information (FCI) of the FMT:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|   FMT   |       PT      |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of packet sender                        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                  SSRC of media source                         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   :            Feedback Control Information (FCI)                 :
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::rtc {

inline constexpr std::size_t kRtcpFeedbackHeaderSize = 8;  // the two SSRCs

// FMT values of PT 205.
inline constexpr std::uint8_t kRtpfbNack = 1;
inline constexpr std::uint8_t kRtpfbTransportCc = 15;
// FMT values of PT 206.
inline constexpr std::uint8_t kPsfbPli = 1;
inline constexpr std::uint8_t kPsfbFir = 4;
inline constexpr std::uint8_t kPsfbApplication = 15;  // REMB among others

}  // namespace kelto::rtc
