// The header every RTCP packet starts with (RFC 3550 section 6.1), parsed before any
// type-specific code runs:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P| RC/FMT  |      PT       |            length             |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                   payload (length words) ...                  |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                      ... padding (P set)  | padding count (8) |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// length counts the 32-bit words after the first one; the last byte of a padded packet counts
// the padding bytes, itself included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace kelto::rtc {

// Packet types.
inline constexpr std::uint8_t kRtcpSr = 200;
inline constexpr std::uint8_t kRtcpRr = 201;
inline constexpr std::uint8_t kRtcpSdes = 202;
inline constexpr std::uint8_t kRtcpBye = 203;
inline constexpr std::uint8_t kRtcpRtpfb = 205;  // transport-layer feedback (RFC 4585)
inline constexpr std::uint8_t kRtcpPsfb = 206;   // payload-specific feedback (RFC 4585)

inline constexpr std::size_t kRtcpHeaderSize = 4;

struct RtcpCommonHeader {
  bool padding = false;
  std::uint8_t count = 0;  // reception report count, source count or feedback format (FMT)
  std::uint8_t type = 0;
  std::span<const std::byte> payload;  // after the header, padding removed
  std::span<const std::byte> next;     // the rest of the compound after this packet
};

// Checks the version, the declared length against the bytes left and the padding count.
Result<RtcpCommonHeader> parseRtcpHeader(std::span<const std::byte> data);

// Writers: `beginRtcpPacket` appends a header with a zero length and returns where it is;
// `finishRtcpPacket` pads the packet with zeros to a whole word and writes its length.
std::size_t beginRtcpPacket(std::vector<std::byte>& out, unsigned count, std::uint8_t type);
void finishRtcpPacket(std::vector<std::byte>& out, std::size_t at);

}  // namespace kelto::rtc
