/*
 * Frames RTCP packets in both directions: the parser splits off one packet's payload and the rest
 * of the compound, and writers bracket their body with beginRtcpPacket and finishRtcpPacket.
 */
#include "rtc/rtp/rtcp/common_header.h"

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

Result<RtcpCommonHeader> parseRtcpHeader(std::span<const std::byte> data) {
  if (data.size() < kRtcpHeaderSize) return makeError("rtcp header cut");
  const unsigned b0 = u8(data, 0);
  if ((b0 >> 6) != 2) return makeError("rtcp version not 2");
  // A length field of 0 gives 4 bytes and 6 gives 28, so the size never falls below the header.
  const std::size_t size = (std::size_t{u16(data, 2)} + 1) * 4;
  if (size > data.size()) return makeError("rtcp length exceeds data");
  RtcpCommonHeader h;
  h.padding = (b0 & 0x20) != 0;
  h.count = static_cast<std::uint8_t>(b0 & 0x1f);
  h.type = static_cast<std::uint8_t>(u8(data, 1));
  std::size_t end = size;
  if (h.padding) {
    const std::size_t pad = u8(data, size - 1);
    // A 12-byte packet may declare 1 to 8 padding bytes; more would reach into the header.
    if (pad == 0 || pad > size - kRtcpHeaderSize) return makeError("rtcp padding invalid");
    end -= pad;
  }
  h.payload = data.subspan(kRtcpHeaderSize, end - kRtcpHeaderSize);
  h.next = data.subspan(size);
  return h;
}

std::size_t beginRtcpPacket(std::vector<std::byte>& out, unsigned count, std::uint8_t type) {
  const std::size_t at = out.size();
  put8(out, 0x80 | (count & 0x1f));
  put8(out, type);
  put16(out, 0);
  return at;
}

// `at` must come from the matching beginRtcpPacket, since alignment and length are measured from
// there, not from the buffer's start.
void finishRtcpPacket(std::vector<std::byte>& out, std::size_t at) {
  while ((out.size() - at) % 4 != 0)
    out.push_back(std::byte{0});
  const auto words = static_cast<std::uint16_t>((out.size() - at) / 4 - 1);
  out[at + 2] = std::byte(words >> 8);
  out[at + 3] = std::byte(words & 0xff);
}

}  // namespace kelto::rtc
