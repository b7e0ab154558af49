// Packetizers that split one encoded frame into RTP payloads: VP8 (RFC 7741) and H.264
// packetization mode 1 (RFC 6184: single NAL units, STAP-A for parameter sets, FU-A), and the
// depacketizers that join them again.
//
// A payload is handed out as a small prefix (the packetization header) and a view of the
// frame, so the only copy of the media is the one into the packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/codec.h"
#include "rtc/rtp/rtp_packet.h"

namespace kelto::rtc {

// Receives the payloads of one frame in order; `last` marks the frame's last packet. An error
// stops the packetizing and is returned.
using PayloadSink = std::function<Status(const RtpPayload& payload, bool last)>;

class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // Payloads are at most maxPayload bytes (prefix included).
  virtual Status packetize(std::span<const std::byte> frame, std::size_t maxPayload,
                           const PayloadSink& sink) = 0;
};

// The packetizer of a codec (RFC 7741 for VP8, RFC 6184 for H.264).
std::unique_ptr<Packetizer> makePacketizer(media::VideoCodec codec);

class Vp8Packetizer final : public Packetizer {
 public:
  Status packetize(std::span<const std::byte> frame, std::size_t maxPayload,
                   const PayloadSink& sink) override;
};

// Takes an access unit in Annex B form (three- or four-byte start codes). Access unit
// delimiters and filler data are left out; SPS and PPS go together in one STAP-A ahead of
// the next NAL unit.
class H264Packetizer final : public Packetizer {
 public:
  Status packetize(std::span<const std::byte> frame, std::size_t maxPayload,
                   const PayloadSink& sink) override;

 private:
  std::vector<std::byte> stap_;  // reused for the STAP-A of each frame
};

// The NAL units of an Annex B buffer, start codes removed.
std::vector<std::span<const std::byte>> splitAnnexB(std::span<const std::byte> data);

// Joins the payloads of one frame. push() returns an error for a malformed payload;
// take() hands out the frame joined so far (call it after the packet with the marker bit).
class Vp8Depacketizer {
 public:
  Status push(std::span<const std::byte> payload);
  std::vector<std::byte> take();

 private:
  std::vector<std::byte> frame_;
};

class H264Depacketizer {
 public:
  // Appends the NAL units of one payload to the frame in Annex B form (four-byte start codes).
  Status push(std::span<const std::byte> payload);
  std::vector<std::byte> take();

 private:
  void startNal();
  std::vector<std::byte> frame_;
  bool inFragment_ = false;
};

}  // namespace kelto::rtc
