// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte forms (RFC 8285).
// A header keeps its CSRCs and extensions inline, so copying one never allocates.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace kelto::rtc {

inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteProfile = 0x1000;

struct RtpExtension {
  std::uint8_t id = 0;
  std::uint8_t size = 0;
  std::array<std::byte, 16> data{};
  std::span<const std::byte> bytes() const { return {data.data(), size}; }
};

struct RtpHeader {
  static constexpr std::size_t kMaxCsrcs = 15;
  static constexpr std::size_t kMaxExtensions = 8;

  bool padding = false;  // the parsed packet had padding (removed); never marshalled
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequenceNumber = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t csrcCount = 0;
  std::array<std::uint32_t, kMaxCsrcs> csrcs{};
  bool extension = false;
  std::uint16_t extensionProfile = 0;
  std::uint8_t extensionCount = 0;
  std::array<RtpExtension, kMaxExtensions> extensions{};

  // The extension with this id, if present.
  const RtpExtension* findExtension(std::uint8_t id) const;
  // Adds or replaces an extension. Fails when the id or size does not fit the profile, or when
  // the header holds no room for another extension. Sets the extension flag, and the one-byte
  // profile when none is chosen yet (ids above 14 need the two-byte profile set first).
  Status setExtension(std::uint8_t id, std::span<const std::byte> value);

  // Bytes of the marshalled header, extension block and padding included.
  std::size_t marshalSize() const;
  // Writes the header to out (at least marshalSize() bytes); returns the bytes written.
  std::size_t marshalTo(std::span<std::byte> out) const;
};

// A payload in two pieces: a few bytes of packetization header and a view of the media data.
// Marshalling copies both into the packet once.
struct RtpPayload {
  std::span<const std::byte> prefix;
  std::span<const std::byte> body;
  std::size_t size() const { return prefix.size() + body.size(); }
};

// Header and payload as one packet.
std::vector<std::byte> marshalRtp(const RtpHeader& header, const RtpPayload& payload);

struct ParsedRtp {
  RtpHeader header;
  std::span<const std::byte> payload;  // a view into the parsed bytes, padding removed
};

// Parses a packet. Extensions too large or too many for the inline header are skipped.
Result<ParsedRtp> parseRtp(std::span<const std::byte> packet);

// The 64-bit NTP timestamp (seconds since 1900 in 32.32 fixed point) of a wall-clock time.
std::uint64_t ntpTime(std::chrono::system_clock::time_point t);
// The abs-send-time value of a wall-clock time: 6.18 fixed-point seconds, 24 bits.
std::uint32_t absSendTime(std::chrono::system_clock::time_point t);

// Header extension URIs.
inline constexpr const char* kAbsSendTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
// The viewer's playout delay: a minimum and a maximum in 10 ms units, 12 bits each.
inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kSdesRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* kSdesRepairedRtpStreamIdUri =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

}  // namespace kelto::rtc
