// The sender of the local track: its SSRC, and the peer's RTCP about it, parsed, for the
// bitrate controller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "media/rtcp_feedback.h"
#include "rtc/media/sample_track.h"

namespace kelto::rtc {

class RtpSender {
 public:
  struct Encoding {
    std::uint32_t ssrc = 0;
  };
  struct Parameters {
    std::vector<Encoding> encodings;
  };

  RtpSender(std::shared_ptr<LocalSampleTrack> track, std::uint32_t ssrc)
      : track_(std::move(track)), ssrc_(ssrc) {}

  Parameters getParameters() const { return {{Encoding{ssrc_}}}; }
  const std::shared_ptr<LocalSampleTrack>& track() const { return track_; }

  // The next batch of RTCP packets from the peer (one compound packet). Blocks; fails with
  // "rtp sender closed" once the sender or its connection is closed, or with the context's
  // error.
  Result<std::vector<media::RtcpPacket>> readRtcp(const Context& ctx);
  Result<std::vector<media::RtcpPacket>> readRtcp() { return readRtcp(ctx_); }

  // Hands a batch to readers; dropped when 256 batches are waiting.
  void deliver(std::vector<media::RtcpPacket> batch) { (void)batches_.trySend(std::move(batch)); }
  void close();

 private:
  std::shared_ptr<LocalSampleTrack> track_;
  std::uint32_t ssrc_;
  Context ctx_ = Context::root();
  Chan<std::vector<media::RtcpPacket>> batches_{256};
};

}  // namespace kelto::rtc
