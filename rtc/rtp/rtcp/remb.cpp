/*
 * Converts between the payload of a REMB feedback packet and RtcpRembPacket. parseRemb repeats the
 * identifier test of isRemb, so it does not depend on that call having been made. The bitrate
 * travels as an 18-bit mantissa and a 6-bit exponent, so larger values can lose their lowest bits
 * when written.
 */
#include "rtc/rtp/rtcp/remb.h"

#include <algorithm>
#include <cmath>

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

namespace {
constexpr std::uint32_t kIdentifier = 0x52454d42;  // "REMB"
constexpr std::size_t kFixedSize = 16;             // SSRCs, identifier, count and bitrate
}  // namespace

bool isRemb(const RtcpCommonHeader& h) {
  return h.payload.size() >= 12 && u32(h.payload, 8) == kIdentifier;
}

Result<RtcpRembPacket> parseRemb(const RtcpCommonHeader& h) {
  const std::span<const std::byte> b = h.payload;
  if (b.size() < kFixedSize) return makeError("rtcp remb too short");
  if (u32(b, 8) != kIdentifier) return makeError("rtcp remb identifier missing");
  RtcpRembPacket remb;
  remb.senderSsrc = u32(b, 0);
  const std::size_t n = u8(b, 12);
  const unsigned exp = u8(b, 13) >> 2;
  const std::uint32_t mantissa = ((u8(b, 13) & 0x3u) << 16) | u16(b, 14);
  remb.bitrate = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp));
  // The count is the packet's claim, so the length is checked against it before memory is reserved
  // and SSRCs are read.
  if (b.size() < kFixedSize + 4 * n) return makeError("rtcp remb ssrcs cut");
  remb.ssrcs.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    remb.ssrcs.push_back(u32(b, kFixedSize + 4 * i));
  return remb;
}

void appendRemb(std::vector<std::byte>& out, const RtcpRembPacket& remb) {
  const std::size_t at = beginRtcpPacket(out, kPsfbApplication, kRtcpPsfb);
  put32(out, remb.senderSsrc);
  put32(out, 0);
  put32(out, kIdentifier);
  double bitrate = remb.bitrate < 0 ? 0 : remb.bitrate;
  unsigned exp = 0;
  // Halves until the value fits 18 bits: 1000000 becomes 250000 with exponent 2, and reads back as
  // 250000 * 4. The exponent stops at 63, the most its six bits hold.
  while (bitrate >= (1 << 18) && exp < 63) {
    bitrate /= 2;
    ++exp;
  }
  const auto mantissa = static_cast<std::uint32_t>(bitrate);
  const auto n = std::min<std::size_t>(remb.ssrcs.size(), 255);
  put8(out, static_cast<unsigned>(n));
  put8(out, (exp << 2) | (mantissa >> 16));
  put16(out, static_cast<std::uint16_t>(mantissa & 0xffff));
  for (std::size_t i = 0; i < n; ++i)
    put32(out, remb.ssrcs[i]);
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
