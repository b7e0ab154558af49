// Parsed RTCP as the WebRTC stack hands it to the encoder feedback controller: only the fields
// the controller reads.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace kelto::media {

// One report block of a sender or receiver report (RFC 3550).
struct RtcpReportBlock {
  std::uint32_t ssrc = 0;                // the stream reported on
  std::uint8_t fractionLost = 0;         // in 1/256
  std::uint32_t totalLost = 0;           // cumulative, 24 bits
  std::uint32_t lastSequenceNumber = 0;  // extended highest sequence number received
  std::uint32_t jitter = 0;              // interarrival jitter, RTP timestamp units
  std::uint32_t lastSenderReport = 0;    // LSR: middle 32 bits of the NTP time of our last SR
  std::uint32_t delaySinceLastSR = 0;    // DLSR, in 1/65536 s
};

struct RtcpSenderReport {
  std::uint32_t ssrc = 0;
  std::vector<RtcpReportBlock> reports;
};

struct RtcpReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<RtcpReportBlock> reports;
};

// Receiver estimated maximum bitrate.
struct RtcpRemb {
  std::uint32_t senderSsrc = 0;
  double bitrate = 0;  // bits per second
  std::vector<std::uint32_t> ssrcs;
};

// Picture loss indication.
struct RtcpPli {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
};

// Full intra request.
struct RtcpFir {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequenceNumber = 0;
  };
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::vector<Entry> entries;
};

// Any other packet type; ignored by the controller.
struct RtcpOther {
  std::uint8_t packetType = 0;
};

using RtcpPacket =
    std::variant<RtcpSenderReport, RtcpReceiverReport, RtcpRemb, RtcpPli, RtcpFir, RtcpOther>;

}  // namespace kelto::media
