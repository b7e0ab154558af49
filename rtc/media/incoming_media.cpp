#include "rtc/media/incoming_media.h"

#include "rtc/rtp/rtcp.h"
#include "rtc/rtp/rtp_packet.h"

namespace kelto::rtc {

void IncomingMedia::receive(std::span<const std::byte> packet, bool rtcp) {
  if (rtcp) {
    std::size_t skipped = 0;
    auto packets = parseRtcp(packet, &skipped);
    if (!packets) {
      ++dropped_;
      return;
    }
    skippedRtcp_ += skipped;
    rtcp_->read(packet, *packets);
    return;
  }
  auto rtp = parseRtp(packet);
  if (!rtp) {
    ++dropped_;
    return;
  }
  auto it = remote_.find(rtp->header.ssrc);
  if (it == remote_.end()) {
    if (remote_.size() >= kMaxRemoteStreams) {
      ++dropped_;
      return;
    }
    StreamInfo info;
    info.ssrc = rtp->header.ssrc;
    info.payloadType = rtp->header.payloadType;
    info.clockRate = 90000;
    if (describe_) describe_(info);
    it = remote_.emplace(info.ssrc, chain_.bindRemoteStream(info, nullptr)).first;
  }
  if (it->second) it->second->read(rtp->header, rtp->payload);
}

}  // namespace kelto::rtc
