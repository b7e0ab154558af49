/*
 * Turns transport-wide feedback into one status per packet, and back. Parsing walks the status
 * chunks twice with the same walker: the first pass checks them and adds up the delta bytes, the
 * second builds the statuses and reads the deltas behind the chunks. Both passes see the same
 * bytes and count, which is why the second does not check the deltas' bounds again. Writing uses
 * two-bit vector chunks alone and picks each delta's size by its value.
 */
#include "rtc/rtp/rtcp/transport_feedback.h"

#include <algorithm>

#include "rtc/rtp/rtcp/byte_io.h"

namespace kelto::rtc {

using namespace rtcp_io;

namespace {

constexpr std::size_t kFixedSize = 16;  // SSRCs, base, count, reference time, feedback count

// Calls fn(status, n) for each group of n statuses the chunks at b[16...] give, up to
// `count` statuses in all; returns the offset after the last chunk used. Expands nothing.
template <class Fn>
Result<std::size_t> walkChunks(std::span<const std::byte> b, std::size_t count, Fn&& fn) {
  std::size_t at = kFixedSize;
  std::size_t seen = 0;
  while (seen < count) {
    if (at + 2 > b.size()) return makeError("rtcp transport-cc chunks cut");
    const std::uint16_t chunk = u16(b, at);
    at += 2;
    const std::size_t left = count - seen;
    if ((chunk & 0x8000) == 0) {
      const std::size_t run = chunk & 0x1fff;
      if (run == 0) return makeError("rtcp transport-cc empty run");
      // A run may reach past the count, and the excess is dropped. Chunk 0x2003 is a run of three
      // packets with status 1, handed to fn in one call.
      const std::size_t n = std::min(run, left);
      if (Status s = fn(static_cast<unsigned>((chunk >> 13) & 0x3), n); !s) return s.error();
      seen += n;
      continue;
    }
    const bool twoBit = (chunk & 0x4000) != 0;
    const int width = twoBit ? 2 : 1;
    const std::size_t n = std::min<std::size_t>(twoBit ? 7 : 14, left);
    for (std::size_t k = 0; k < n; ++k) {
      // The first status sits highest, just under the type bits: shifts go 12, 10 down to 0 for
      // two-bit statuses and 13 down to 0 for one-bit ones.
      const int shift = (twoBit ? 12 : 13) - width * static_cast<int>(k);
      if (Status s = fn((chunk >> shift) & (twoBit ? 0x3u : 0x1u), 1); !s) return s.error();
    }
    seen += n;
  }
  return at;
}

// Both walks take delta sizes from here, so the bytes summed in the first are the bytes read in
// the second.
std::size_t deltaSize(unsigned status) {
  return status == 1 ? 1 : status == 2 ? 2 : 0;
}

}  // namespace

Result<RtcpTransportCc> parseTransportCc(const RtcpCommonHeader& h) {
  const std::span<const std::byte> b = h.payload;
  if (b.size() < kRtcpFeedbackHeaderSize) return makeError("rtcp feedback too short");
  if (b.size() < kFixedSize) return makeError("rtcp transport-cc too short");
  RtcpTransportCc fb;
  fb.senderSsrc = u32(b, 0);
  fb.mediaSsrc = u32(b, 4);
  fb.baseSequenceNumber = u16(b, 8);
  const std::size_t statusCount = u16(b, 10);
  const std::uint32_t ref = u24(b, 12);
  // Extends the sign from 24 bits: 0xffffff is 16777215, and less 16777216 that is -1.
  fb.referenceTime = (ref & 0x800000) ? static_cast<std::int32_t>(ref) - 0x1000000
                                      : static_cast<std::int32_t>(ref);
  fb.feedbackCount = static_cast<std::uint8_t>(u8(b, 15));

  // First walk: nothing is made; the chunks must reach the count, with no reserved status.
  std::size_t deltaBytes = 0;
  auto end = walkChunks(b, statusCount, [&](unsigned status, std::size_t n) -> Status {
    if (status == 3) return makeError("rtcp transport-cc reserved symbol");
    deltaBytes += n * deltaSize(status);
    return {};
  });
  if (!end) return end.error();
  // The walk never ends beyond the payload, so the subtraction cannot wrap.
  if (deltaBytes > b.size() - *end) return makeError("rtcp transport-cc deltas cut");

  // Second walk: the statuses, each received one with its delta, all known to be present.
  fb.packets.reserve(statusCount);
  std::size_t at = *end;
  auto made = walkChunks(b, statusCount, [&](unsigned status, std::size_t n) -> Status {
    for (std::size_t i = 0; i < n; ++i) {
      RtcpTransportCc::Status s;
      // The number of statuses made so far is the offset from the base, wrapping at 16 bits: after
      // 65535 comes 0.
      s.sequenceNumber = static_cast<std::uint16_t>(fb.baseSequenceNumber + fb.packets.size());
      if (status == 1) {
        s.received = true;
        s.deltaUs = static_cast<std::int32_t>(u8(b, at)) * 250;
      } else if (status == 2) {
        s.received = true;
        // The cast to int16_t brings in the sign: 0xfffc is -4 units, or -1000 us.
        s.deltaUs = static_cast<std::int32_t>(static_cast<std::int16_t>(u16(b, at))) * 250;
      }
      at += deltaSize(status);
      fb.packets.push_back(s);
    }
    return {};
  });
  if (!made) return made.error();
  return fb;
}

void appendTransportCc(std::vector<std::byte>& out, const RtcpTransportCc& fb) {
  const std::size_t at = beginRtcpPacket(out, kRtpfbTransportCc, kRtcpRtpfb);
  put32(out, fb.senderSsrc);
  put32(out, fb.mediaSsrc);
  put16(out, fb.baseSequenceNumber);
  put16(out, static_cast<std::uint16_t>(fb.packets.size()));
  put24(out, static_cast<std::uint32_t>(fb.referenceTime) & 0xffffff);
  put8(out, fb.feedbackCount);
  // Both loops below use this, so each delta has the size its status announced. One byte holds 0
  // to 255 units: 63750 us gets status 1, while 64000 us and -250 us get status 2.
  auto symbolOf = [](const RtcpTransportCc::Status& s) -> unsigned {
    if (!s.received) return 0;
    const std::int32_t units = s.deltaUs / 250;
    return units >= 0 && units <= 255 ? 1 : 2;
  };
  // Two-bit status vector chunks, seven statuses each.
  for (std::size_t i = 0; i < fb.packets.size(); i += 7) {
    unsigned chunk = 0xC000;
    for (std::size_t k = 0; k < 7; ++k) {
      // Slots past the last status stay 0, and the count written above tells a reader where to
      // stop. Deltas of 1000 us, none (lost) and -1000 us give symbols 1, 0, 2 and the chunk
      // 0xd200.
      const unsigned symbol = i + k < fb.packets.size() ? symbolOf(fb.packets[i + k]) : 0;
      chunk |= symbol << (12 - 2 * k);
    }
    put16(out, static_cast<std::uint16_t>(chunk));
  }
  for (const auto& s : fb.packets) {
    const unsigned symbol = symbolOf(s);
    const std::int32_t units = s.deltaUs / 250;
    if (symbol == 1) {
      put8(out, static_cast<unsigned>(units));
    } else if (symbol == 2) {
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(units)));
    }
  }
  finishRtcpPacket(out, at);
}

}  // namespace kelto::rtc
