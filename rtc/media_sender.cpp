#include "rtc/media_sender.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelto::rtc {

Status MediaSender::send(std::span<const std::span<const std::byte>> pieces, bool rtcp) {
  std::size_t plain = 0;
  for (const auto& p : pieces)
    plain += p.size();
  std::lock_guard lock(mu_);
  if (stopped_) return makeError("peer connection closed");
  if (!srtp_ || !down_) return makeError("srtp not ready");
  if (plain > kMaxPlainPacket) {
    ++failed_;
    return makeError("media packet too large");
  }
  const std::size_t need = plain + SrtpSession::kMaxProtectOverhead;
  if (buffer_.size() < need) buffer_.resize(std::max(need, std::size_t{1500}));
  std::byte* at = buffer_.data();
  for (const auto& p : pieces) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  auto n = rtcp ? srtp_->protectRtcp(buffer_, plain) : srtp_->protectRtp(buffer_, plain);
  if (!n) {
    ++failed_;
    return n.error();
  }
  // A datagram the socket refuses (a full buffer, a firewall, a network gone for a while) is
  // lost like one lost on the way: counted, and repaired by the receiver's NACK or key-frame
  // request. Only a closed connection ends the sending.
  if (Status s = down_(std::span<const std::byte>(buffer_.data(), *n)); !s) {
    ++failed_;
    return {};
  }
  ++sent_;
  return {};
}

void MediaSender::start(std::shared_ptr<SrtpSession> session, Down down) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  srtp_ = std::move(session);
  down_ = std::move(down);
}

void MediaSender::stop() {
  Down down;
  std::shared_ptr<SrtpSession> session;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    down = std::move(down_);
    down_ = nullptr;
    session = std::move(srtp_);
  }
}

std::uint64_t MediaSender::sentPackets() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::uint64_t MediaSender::failedPackets() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace kelto::rtc
