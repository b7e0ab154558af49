// The peer's RTP and RTCP on the connection's media thread, into the interceptor chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "rtc/media/interceptor.h"

namespace kelto::rtc {

// The peer's RTP and RTCP once unprotected, handled on the connection's media thread: an RTCP
// compound packet goes through `rtcp` (the reader the chain returned); the first RTP packet of
// an SSRC binds it as a remote stream of `chain`, described by `describe` (the negotiated
// header extensions and feedback), and each packet of a bound stream goes to its reader. At
// most kMaxRemoteStreams SSRCs are bound; packets of others, and malformed packets, are
// dropped and counted. A malformed packet within an otherwise sound RTCP compound is left
// out of what the reader gets and counted apart.
class IncomingMedia {
 public:
  static constexpr std::size_t kMaxRemoteStreams = 16;

  IncomingMedia(Interceptor& chain, std::shared_ptr<RtcpReader> rtcp,
                std::function<void(StreamInfo&)> describe)
      : chain_(chain), rtcp_(std::move(rtcp)), describe_(std::move(describe)) {}

  void receive(std::span<const std::byte> packet, bool rtcp);
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t skippedRtcp() const { return skippedRtcp_; }

 private:
  Interceptor& chain_;
  std::shared_ptr<RtcpReader> rtcp_;
  std::function<void(StreamInfo&)> describe_;
  std::map<std::uint32_t, std::shared_ptr<RtpReader>> remote_;
  std::uint64_t dropped_ = 0;
  std::uint64_t skippedRtcp_ = 0;
};

}  // namespace kelto::rtc
