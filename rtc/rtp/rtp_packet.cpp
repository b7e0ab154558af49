/*
 * Builds and parses RTP packets and derives NTP-based timestamps. For sending, setExtension fills
 * the header's inline slots, marshalSize gives the space needed and marshalTo writes into it,
 * while marshalRtp joins the result to the payload. Parsing checks lengths before reading what
 * they cover, and returns a payload view into the caller's buffer, which must outlive it. Element
 * sizes, limits and layout follow the extension profile held in the header.
 */
#include "rtc/rtp/rtp_packet.h"

#include <algorithm>
#include <cstring>

namespace kelto::rtc {
namespace {

void put16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}
void put32(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte((v >> 16) & 0xff);
  p[2] = std::byte((v >> 8) & 0xff);
  p[3] = std::byte(v & 0xff);
}
std::uint16_t get16(const std::byte* p) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                                    std::to_integer<unsigned>(p[1]));
}
std::uint32_t get32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) |
         (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

// Bytes of the extension elements, before padding to whole words.
std::size_t extensionBodySize(const RtpHeader& h) {
  std::size_t n = 0;
  bool twoByte = h.extensionProfile == kTwoByteProfile;
  for (std::size_t i = 0; i < h.extensionCount; ++i) {
    n += (twoByte ? 2 : 1) + h.extensions[i].size;
  }
  return n;
}

// The two-byte form is a range, 0x1000 to 0x100f, whose low four bits are left to the application.
bool isElementProfile(std::uint16_t profile) {
  return profile == kOneByteProfile || (profile & 0xfff0) == kTwoByteProfile;
}

}  // namespace

const RtpExtension* RtpHeader::findExtension(std::uint8_t id) const {
  for (std::size_t i = 0; i < extensionCount; ++i) {
    if (extensions[i].id == id) return &extensions[i];
  }
  return nullptr;
}

Status RtpHeader::setExtension(std::uint8_t id, std::span<const std::byte> value) {
  // A two-byte profile is kept only if the extension flag is set too; with the flag off, the
  // profile becomes the one-byte one.
  if (!extension || extensionProfile == 0) {
    extension = true;
    extensionProfile = kOneByteProfile;
  }
  if (extensionProfile == kOneByteProfile) {
    // The one-byte form has four bits for the id, where 0 is padding and 15 is reserved. Its four
    // length bits store the size less one, so 1 to 16 bytes fit and an empty value cannot be
    // expressed.
    if (id < 1 || id > 14) return makeError("rtp header extension id out of range");
    if (value.empty() || value.size() > 16) return makeError("rtp header extension too large");
  } else if (extensionProfile == kTwoByteProfile) {
    if (id < 1) return makeError("rtp header extension id out of range");
    // The limit here is the slot's 16 bytes, not the 8-bit length field. An empty value is
    // allowed.
    if (value.size() > 16) return makeError("rtp header extension too large");
  } else {
    return makeError("rtp header extension profile not supported");
  }
  RtpExtension* slot = nullptr;
  for (std::size_t i = 0; i < extensionCount; ++i) {
    if (extensions[i].id == id) slot = &extensions[i];
  }
  if (slot == nullptr) {
    if (extensionCount == kMaxExtensions) return makeError("too many rtp header extensions");
    slot = &extensions[extensionCount++];
  }
  slot->id = id;
  slot->size = static_cast<std::uint8_t>(value.size());
  std::copy(value.begin(), value.end(), slot->data.begin());
  return {};
}

std::size_t RtpHeader::marshalSize() const {
  std::size_t n = 12 + 4 * std::size_t{csrcCount};
  // Four bytes of profile and length, then the elements rounded up to whole words: one 5-byte
  // value in the one-byte form takes 6 bytes, padded to 8, for a header of 12 + 4 + 8 = 24.
  if (extension) n += 4 + (extensionBodySize(*this) + 3) / 4 * 4;
  return n;
}

// Has to write exactly marshalSize() bytes, because marshalRtp puts the payload at that offset.
std::size_t RtpHeader::marshalTo(std::span<std::byte> out) const {
  std::byte* p = out.data();
  p[0] = std::byte(0x80 | (extension ? 0x10 : 0) | (csrcCount & 0x0f));  // never padded
  p[1] = std::byte((marker ? 0x80 : 0) | (payloadType & 0x7f));
  put16(p + 2, sequenceNumber);
  put32(p + 4, timestamp);
  put32(p + 8, ssrc);
  std::size_t at = 12;
  for (std::size_t i = 0; i < csrcCount; ++i, at += 4)
    put32(p + at, csrcs[i]);
  if (extension) {
    std::size_t body = extensionBodySize(*this);
    std::size_t words = (body + 3) / 4;
    put16(p + at, extensionProfile);
    put16(p + at + 2, static_cast<std::uint16_t>(words));
    at += 4;
    std::size_t start = at;
    bool twoByte = extensionProfile == kTwoByteProfile;
    for (std::size_t i = 0; i < extensionCount; ++i) {
      const RtpExtension& e = extensions[i];
      if (twoByte) {
        p[at++] = std::byte(e.id);
        p[at++] = std::byte(e.size);
      } else {
        // Id 3 with a 3-byte value gives 0x32.
        p[at++] = std::byte((e.id << 4) | ((e.size - 1) & 0x0f));
      }
      std::memcpy(p + at, e.data.data(), e.size);
      at += e.size;
    }
    // Zero bytes are padding in both element forms, and parseRtp steps over them.
    std::memset(p + at, 0, start + words * 4 - at);
    at = start + words * 4;
  }
  return at;
}

std::vector<std::byte> marshalRtp(const RtpHeader& header, const RtpPayload& payload) {
  std::size_t headerSize = header.marshalSize();
  std::vector<std::byte> out(headerSize + payload.size());
  header.marshalTo(out);
  std::byte* p = out.data() + headerSize;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.prefix.empty()) std::memcpy(p, payload.prefix.data(), payload.prefix.size());
  if (!payload.body.empty()) {
    std::memcpy(p + payload.prefix.size(), payload.body.data(), payload.body.size());
  }
  return out;
}

Result<ParsedRtp> parseRtp(std::span<const std::byte> packet) {
  if (packet.size() < 12) return makeError("rtp packet too short");
  const std::byte* p = packet.data();
  unsigned b0 = std::to_integer<unsigned>(p[0]);
  if ((b0 >> 6) != 2) return makeError("rtp version not 2");
  ParsedRtp out;
  RtpHeader& h = out.header;
  h.padding = (b0 & 0x20) != 0;
  h.extension = (b0 & 0x10) != 0;
  h.csrcCount = static_cast<std::uint8_t>(b0 & 0x0f);
  unsigned b1 = std::to_integer<unsigned>(p[1]);
  h.marker = (b1 & 0x80) != 0;
  h.payloadType = static_cast<std::uint8_t>(b1 & 0x7f);
  h.sequenceNumber = get16(p + 2);
  h.timestamp = get32(p + 4);
  h.ssrc = get32(p + 8);
  std::size_t at = 12;
  if (packet.size() < at + 4 * std::size_t{h.csrcCount}) return makeError("rtp csrc list cut");
  for (std::size_t i = 0; i < h.csrcCount; ++i, at += 4)
    h.csrcs[i] = get32(p + at);
  if (h.extension) {
    if (packet.size() < at + 4) return makeError("rtp extension header cut");
    h.extensionProfile = get16(p + at);
    std::size_t len = std::size_t{get16(p + at + 2)} * 4;
    at += 4;
    if (packet.size() < at + len) return makeError("rtp extension cut");
    if (isElementProfile(h.extensionProfile)) {
      bool twoByte = h.extensionProfile != kOneByteProfile;
      std::size_t i = at;
      std::size_t end = at + len;
      while (i < end) {
        unsigned id;
        std::size_t size;
        if (twoByte) {
          id = std::to_integer<unsigned>(p[i]);
          // A padding byte stands alone, with no length byte after it.
          if (id == 0) {
            ++i;
            continue;
          }
          if (i + 2 > end) return makeError("rtp extension element cut");
          size = std::to_integer<unsigned>(p[i + 1]);
          i += 2;
        } else {
          unsigned byte = std::to_integer<unsigned>(p[i]);
          if (byte == 0) {
            ++i;
            continue;
          }
          id = byte >> 4;
          // The offset still moves by the whole block below, so the payload is found all the same.
          if (id == 15) break;  // reserved: stop reading this block
          size = (byte & 0x0f) + 1;
          i += 1;
        }
        if (i + size > end) return makeError("rtp extension element cut");
        // An element without room is no error; the index moves on by its size either way, so it
        // stays on element boundaries.
        if (size <= 16 && h.extensionCount < RtpHeader::kMaxExtensions) {
          RtpExtension& e = h.extensions[h.extensionCount++];
          e.id = static_cast<std::uint8_t>(id);
          e.size = static_cast<std::uint8_t>(size);
          std::memcpy(e.data.data(), p + i, size);
        }
        i += size;
      }
      // Folds the two-byte range into the one value that setExtension, marshalTo and
      // extensionBodySize compare with.
      if (h.extensionProfile != kOneByteProfile) h.extensionProfile = kTwoByteProfile;
    }
    at += len;
  }
  std::size_t end = packet.size();
  if (h.padding) {
    // The last byte counts the padding including itself, so 0 is invalid, and a count above the
    // bytes left would reach into the header. After a 12-byte header, a 100-byte packet ending in
    // 4 has 84 payload bytes.
    std::size_t pad = std::to_integer<unsigned>(p[end - 1]);
    if (pad == 0 || pad > end - at) return makeError("rtp padding invalid");
    end -= pad;
  }
  out.payload = packet.subspan(at, end - at);
  return out;
}

std::uint64_t ntpTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  constexpr std::uint64_t kUnixToNtp = 2208988800ull;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Times before 1970 are taken as 1970, which keeps the unsigned arithmetic valid.
  if (ns < 0) ns = 0;
  auto u = static_cast<std::uint64_t>(ns);
  std::uint64_t secs = u / 1000000000ull + kUnixToNtp;
  // The remainder is below 2^30, so the shift by 32 stays within 64 bits. Half a second gives
  // 0x80000000.
  std::uint64_t frac = ((u % 1000000000ull) << 32) / 1000000000ull;
  return (secs << 32) | frac;
}

std::uint32_t absSendTime(std::chrono::system_clock::time_point t) {
  // Dropping 14 of the 32 fraction bits leaves 18, and the mask keeps six bits of seconds, so the
  // value wraps every 64 seconds. At 1.5 seconds after a wrap it is 0x60000.
  return static_cast<std::uint32_t>((ntpTime(t) >> 14) & 0xffffff);
}

}  // namespace kelto::rtc
