/*
 * Gives readers the queued RTCP batches and reports a caller's own cancellation apart from the
 * closing of the sender.
 */
#include "rtc/media/rtp_sender.h"

namespace kelto::rtc {

Result<std::vector<media::RtcpPacket>> RtpSender::readRtcp(const Context& ctx) {
  auto batch = batches_.receive(ctx);
  if (batch) return std::move(*batch);
  // readRtcp() without arguments waits on ctx_ itself, so its cancellation by close() must read as
  // closed.
  if (ctx.cancelled() && !ctx_.cancelled()) return kCanceled;
  return makeError("rtp sender closed");
}

void RtpSender::close() {
  batches_.close();
  ctx_.cancel();
}

}  // namespace kelto::rtc
