/*
 * Reads and writes the goodbye packet, whose header count says where the SSRCs end and an optional
 * length-prefixed reason begins.
 */
#include "rtc/rtp/rtcp/bye.h"

#include <algorithm>

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

Result<RtcpBye> parseBye(const RtcpCommonHeader& h) {
  const std::span<const std::byte> b = h.payload;
  const std::size_t at = 4 * std::size_t{h.count};
  if (b.size() < at) return makeError("rtcp bye cut");
  RtcpBye bye;
  bye.ssrcs.reserve(h.count);
  for (std::size_t i = 0; i < h.count; ++i)
    bye.ssrcs.push_back(u32(b, 4 * i));
  // With one source and an 8-byte payload, the length byte is at offset 4 and the reason can hold
  // at most 3 bytes. Bytes after the reason are ignored.
  if (at < b.size()) {
    const std::size_t len = u8(b, at);
    if (at + 1 + len > b.size()) return makeError("rtcp bye reason cut");
    bye.reason.assign(reinterpret_cast<const char*>(b.data() + at + 1), len);
  }
  return bye;
}

void appendBye(std::vector<std::byte>& out, const RtcpBye& bye) {
  // The header's count field has five bits, so a larger number would be masked and disagree with
  // the SSRCs written.
  const std::size_t n = std::min<std::size_t>(bye.ssrcs.size(), 31);
  const std::size_t at = beginRtcpPacket(out, static_cast<unsigned>(n), kRtcpBye);
  for (std::size_t i = 0; i < n; ++i)
    put32(out, bye.ssrcs[i]);
  if (!bye.reason.empty()) {
    const std::size_t len = std::min<std::size_t>(bye.reason.size(), 255);
    put8(out, static_cast<unsigned>(len));
    for (std::size_t i = 0; i < len; ++i)
      out.push_back(std::byte(bye.reason[i]));
  }
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
