#include "rtc/media_sender.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelto::rtc {
namespace {

// The calling thread's open bursts and the senders holding datagrams for them.
struct BurstState {
  static constexpr std::size_t kMaxSenders = 4;
  int depth = 0;
  std::array<std::shared_ptr<MediaSender>, kMaxSenders> senders{};
  std::size_t count = 0;
};

// One per thread, so it needs no lock.
thread_local BurstState tlsBurst;

}  // namespace

MediaBurst::MediaBurst() {
  ++tlsBurst.depth;
}

MediaBurst::~MediaBurst() {
  // Nested bursts only count down; the outermost one sends.
  if (--tlsBurst.depth == 0) flush();
}

void MediaBurst::flush() {
  BurstState& b = tlsBurst;
  // Each sender once; released here, so a burst holds no connection past its flush.
  for (std::size_t i = 0; i < b.count; ++i) {
    std::shared_ptr<MediaSender> sender = std::move(b.senders[i]);
    if (sender) sender->flush();
  }
  b.count = 0;
}

bool MediaBurst::join(MediaSender& sender) {
  BurstState& b = tlsBurst;
  if (b.depth == 0) return false;
  for (std::size_t i = 0; i < b.count; ++i) {
    if (b.senders[i].get() == &sender) return true;
  }
  // A further sender isn't refused: its packets go out directly, ungathered.
  if (b.count == BurstState::kMaxSenders) return false;
  std::shared_ptr<MediaSender> held = sender.weak_from_this().lock();
  if (!held) return false;  // not shared: nothing would keep it alive until the flush
  b.senders[b.count++] = std::move(held);
  return true;
}

Status MediaSender::send(std::span<const std::span<const std::byte>> pieces, bool rtcp) {
  std::size_t plain = 0;
  for (const auto& p : pieces)
    plain += p.size();
  std::lock_guard lock(mu_);
  if (stopped_) return kConnectionClosed;
  if (!srtp_ || (!down_ && !burstDown_)) return makeError("srtp not ready");
  if (plain > kMaxPlainPacket) {
    ++failed_;
    return makeError("media packet too large");
  }
  const std::size_t need = plain + SrtpSession::kMaxProtectOverhead;
  const bool burst = need <= kBurstBytes && MediaBurst::join(*this);
  std::span<std::byte> out;
  if (burst) {
    if (arena_.empty()) arena_.resize(kBurstBytes);
    if (queuedCount_ == kBurstPackets || kBurstBytes - arenaUsed_ < need) flushLocked();
    out = std::span<std::byte>(arena_).subspan(arenaUsed_, need);
  } else {
    if (buffer_.size() < need) buffer_.resize(std::max(need, std::size_t{1500}));
    out = std::span<std::byte>(buffer_).first(need);
  }
  std::byte* at = out.data();
  for (const auto& p : pieces) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  auto n = rtcp ? srtp_->protectRtcp(out, plain) : srtp_->protectRtp(out, plain);
  if (!n) {
    ++failed_;
    return n.error();
  }
  if (burst) {
    queued_[queuedCount_++] = out.first(*n);
    arenaUsed_ += *n;
    return {};
  }
  sendOneLocked(out.first(*n));
  return {};
}

// A datagram the socket refuses (a full buffer, a firewall, a network gone for a while) is
// lost like one lost on the way: counted, and repaired by the receiver's NACK or key-frame
// request. Only a closed connection ends the sending.
void MediaSender::sendOneLocked(std::span<const std::byte> datagram) {
  ++downCalls_;
  bool ok = false;
  if (burstDown_) {
    ok = burstDown_(std::span<const std::span<const std::byte>>(&datagram, 1)) == 1;
  } else {
    ok = static_cast<bool>(down_(datagram));
  }
  if (ok) {
    ++sent_;
  } else {
    ++failed_;
  }
}

void MediaSender::flushLocked() {
  const std::span<const std::span<const std::byte>> queued(queued_.data(), queuedCount_);
  queuedCount_ = 0;
  arenaUsed_ = 0;
  if (queued.empty()) return;
  if (stopped_ || !srtp_) {
    failed_ += queued.size();
    return;
  }
  if (burstDown_) {
    ++downCalls_;
    // If 10 are queued and 7 taken, sent_ grows by 7 and failed_ by 3. The min keeps the
    // subtraction from wrapping.
    const std::size_t took = std::min(burstDown_(queued), queued.size());
    sent_ += took;
    failed_ += queued.size() - took;
    return;
  }
  for (const auto& d : queued)
    sendOneLocked(d);
}

void MediaSender::flush() {
  std::lock_guard lock(mu_);
  flushLocked();
}

void MediaSender::start(std::shared_ptr<SrtpSession> session, Down down) {
  std::lock_guard lock(mu_);
  // A start that arrives after stop() can't reopen the sender.
  if (stopped_) return;
  srtp_ = std::move(session);
  down_ = std::move(down);
}

void MediaSender::useBurstDown(BurstDown down) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  burstDown_ = std::move(down);
}

void MediaSender::stop() {
  // Declared outside the locked block, so the callbacks and session are released after mu_ is
  // free.
  Down down;
  BurstDown burstDown;
  std::shared_ptr<SrtpSession> session;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    failed_ += queuedCount_;
    queuedCount_ = 0;
    arenaUsed_ = 0;
    down = std::move(down_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly; a
    // moved-from shared_ptr is already null.
    down_ = nullptr;
    burstDown = std::move(burstDown_);
    burstDown_ = nullptr;
    session = std::move(srtp_);
  }
}

// Packets still queued in a burst count as neither sent nor failed.
std::uint64_t MediaSender::sentPackets() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::uint64_t MediaSender::failedPackets() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::uint64_t MediaSender::downCalls() const {
  std::lock_guard lock(mu_);
  return downCalls_;
}

}  // namespace kelto::rtc
