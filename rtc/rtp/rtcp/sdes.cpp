/*
 * Reads the chunks of a source description into SSRC and CNAME pairs, and writes a packet with a
 * single such chunk. While parsing, one offset runs through all chunks, and an item's length is
 * checked before its text is read. A cut chunk or item fails the whole packet, while a count of
 * zero gives an empty result.
 */
#include "rtc/rtp/rtcp/sdes.h"

#include <algorithm>

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

namespace {
constexpr unsigned kEnd = 0;
constexpr unsigned kCname = 1;
}  // namespace

Result<RtcpSdes> parseSdes(const RtcpCommonHeader& h) {
  const std::span<const std::byte> b = h.payload;
  RtcpSdes sdes;
  std::size_t at = 0;
  for (std::size_t c = 0; c < h.count; ++c) {
    if (b.size() < at + 4) return makeError("rtcp sdes chunk cut");
    RtcpSdes::Chunk chunk;
    chunk.ssrc = u32(b, at);
    at += 4;
    for (;;) {
      if (at >= b.size()) return makeError("rtcp sdes items cut");
      const unsigned type = u8(b, at);
      if (type == kEnd) {
        // Always moves past at least one byte, to a multiple of four: an end item at 9 gives 12,
        // one at 12 gives 16.
        at = (at + 4) / 4 * 4;  // the end item and the zeros to the next word
        break;
      }
      if (at + 2 > b.size()) return makeError("rtcp sdes item cut");
      const std::size_t len = u8(b, at + 1);
      if (at + 2 + len > b.size()) return makeError("rtcp sdes item cut");
      // A repeated CNAME replaces the earlier one.
      if (type == kCname) {
        chunk.cname.assign(reinterpret_cast<const char*>(b.data() + at + 2), len);
      }
      at += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

void appendSdesCname(std::vector<std::byte>& out, std::uint32_t ssrc, std::string_view cname) {
  const std::size_t at = beginRtcpPacket(out, 1, kRtcpSdes);
  put32(out, ssrc);
  put8(out, kCname);
  // The length field is a single byte.
  const auto len = std::min<std::size_t>(cname.size(), 255);
  put8(out, static_cast<unsigned>(len));
  for (std::size_t i = 0; i < len; ++i)
    out.push_back(std::byte(cname[i]));
  put8(out, kEnd);  // finishRtcpPacket pads the chunk to its word
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
