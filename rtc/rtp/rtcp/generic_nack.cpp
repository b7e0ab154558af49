/*
 * Expands NACK entries into lost sequence numbers and packs such a list back, relying on 16-bit
 * wraparound in both directions.
 */
#include "rtc/rtp/rtcp/generic_nack.h"

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

namespace {
constexpr std::size_t kEntrySize = 4;
}  // namespace

Result<RtcpNack> parseNack(const RtcpCommonHeader& h) {
  const std::span<const std::byte> b = h.payload;
  if (b.size() < kRtcpFeedbackHeaderSize) return makeError("rtcp feedback too short");
  if (b.size() < kRtcpFeedbackHeaderSize + kEntrySize)
    return makeError("rtcp nack without entries");
  RtcpNack nack;
  nack.senderSsrc = u32(b, 0);
  nack.mediaSsrc = u32(b, 4);
  // A tail shorter than one entry is ignored.
  for (std::size_t at = kRtcpFeedbackHeaderSize; at + kEntrySize <= b.size(); at += kEntrySize) {
    const std::uint16_t pid = u16(b, at);
    const std::uint16_t blp = u16(b, at + 2);
    nack.lost.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      // The cast wraps past the top: PID 65535 with bit 0 set yields sequence number 0.
      if (blp & (1u << bit)) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
    }
  }
  return nack;
}

void appendNack(std::vector<std::byte>& out, const RtcpNack& nack) {
  const std::size_t at = beginRtcpPacket(out, kRtpfbNack, kRtcpRtpfb);
  put32(out, nack.senderSsrc);
  put32(out, nack.mediaSsrc);
  std::size_t i = 0;
  while (i < nack.lost.size()) {
    const std::uint16_t pid = nack.lost[i++];
    std::uint16_t blp = 0;
    while (i < nack.lost.size()) {
      // Taken modulo 2^16, so 0 lies 1 after 65535. For 10, 11, 13, 30 the first entry is PID 10
      // with mask 0b101; 30 is 20 away and opens a second.
      const auto diff = static_cast<std::uint16_t>(nack.lost[i] - pid);
      // A repeat of the PID has no mask bit, so it is dropped.
      if (diff == 0) {
        ++i;
        continue;
      }
      if (diff > 16) break;
      blp = static_cast<std::uint16_t>(blp | (1u << (diff - 1)));
      ++i;
    }
    put16(out, pid);
    put16(out, blp);
  }
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
