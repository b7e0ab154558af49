#include "rtc/transport/media_sender.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace kelto::rtc {
namespace {

// The calling thread's open bursts: the arena its datagrams are protected into, and the
// senders they go to.
struct BurstState {
  static constexpr std::size_t kMaxSenders = 4;
  int depth = 0;
  std::array<std::shared_ptr<MediaSender>, kMaxSenders> senders{};
  std::size_t count = 0;
  std::vector<std::byte> arena;  // kBurstBytes once a burst is used, then reused
  std::size_t arenaUsed = 0;
  struct Entry {
    MediaSender* sender;
    std::span<const std::byte> datagram;
  };
  std::array<Entry, MediaSender::kBurstPackets> queued{};
  std::size_t queuedCount = 0;
};

thread_local BurstState tlsBurst;
// The calling thread's buffer for a datagram sent on its own.
thread_local std::vector<std::byte> tlsSingle;

}  // namespace

MediaBurst::MediaBurst() {
  ++tlsBurst.depth;
}

MediaBurst::~MediaBurst() {
  if (--tlsBurst.depth == 0) {
    flush();
    BurstState& b = tlsBurst;
    // Each sender once; released here, so a burst holds no connection past its end.
    for (std::size_t i = 0; i < b.count; ++i)
      b.senders[i].reset();
    b.count = 0;
  }
}

void MediaBurst::flush() {
  BurstState& b = tlsBurst;
  // Per sender, its datagrams in order, in one call down.
  std::array<std::span<const std::byte>, MediaSender::kBurstPackets> run{};
  for (std::size_t i = 0; i < b.count; ++i) {
    MediaSender* sender = b.senders[i].get();
    std::size_t n = 0;
    for (std::size_t k = 0; k < b.queuedCount; ++k) {
      if (b.queued[k].sender == sender) run[n++] = b.queued[k].datagram;
    }
    if (n != 0) sender->handDown(std::span<const std::span<const std::byte>>(run.data(), n));
  }
  b.queuedCount = 0;
  b.arenaUsed = 0;
}

bool MediaBurst::join(MediaSender& sender) {
  BurstState& b = tlsBurst;
  if (b.depth == 0) return false;
  for (std::size_t i = 0; i < b.count; ++i) {
    if (b.senders[i].get() == &sender) return true;
  }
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
  const std::size_t need = plain + SrtpSession::kMaxProtectOverhead;
  const bool burst = need <= kBurstBytes && plain <= kMaxPlainPacket && MediaBurst::join(*this);
  std::span<std::byte> out;
  BurstState& b = tlsBurst;
  if (burst) {
    // A full arena is handed down first, with no lock held.
    if (b.queuedCount == kBurstPackets || kBurstBytes - b.arenaUsed < need) MediaBurst::flush();
    if (b.arena.empty()) b.arena.resize(kBurstBytes);
    out = std::span<std::byte>(b.arena).subspan(b.arenaUsed, need);
  } else {
    if (tlsSingle.size() < need) tlsSingle.resize(std::max(need, std::size_t{1500}));
    out = std::span<std::byte>(tlsSingle).first(std::min(need, tlsSingle.size()));
  }
  Down* down = nullptr;
  BurstDown* burstDown = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return kConnectionClosed;
    if (!srtp_ || (!down_ && !burstDown_)) return makeError("srtp not ready");
    if (plain > kMaxPlainPacket) {
      ++failed_;
      return makeError("media packet too large");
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
    out = out.first(*n);
    if (burst) {
      ++queued_;
      b.queued[b.queuedCount++] = BurstState::Entry{this, out};
      b.arenaUsed += out.size();
      return {};
    }
    // The ways down stay while a call is in flight: stop() waits for it.
    ++inFlight_;
    ++downCalls_;
    if (burstDown_) {
      burstDown = &burstDown_;
    } else {
      down = &down_;
    }
  }
  // A datagram the socket refuses (a full buffer, a firewall, a network gone for a while) is
  // lost like one lost on the way: counted, and repaired by the receiver's NACK or key-frame
  // request. Only a closed connection ends the sending.
  const std::span<const std::byte> datagram = out;
  const bool ok = burstDown != nullptr
                      ? (*burstDown)(std::span<const std::span<const std::byte>>(&datagram, 1)) == 1
                      : static_cast<bool>((*down)(datagram));
  bool last = false;
  {
    std::lock_guard lock(mu_);
    ++(ok ? sent_ : failed_);
    last = --inFlight_ == 0 && stopped_;
  }
  if (last) idle_.notify_all();
  return {};
}

void MediaSender::handDown(std::span<const std::span<const std::byte>> datagrams) {
  Down* down = nullptr;
  BurstDown* burstDown = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // counted as failed by stop()
    queued_ -= std::min(queued_, datagrams.size());
    if (!srtp_ || (!down_ && !burstDown_)) {
      failed_ += datagrams.size();
      return;
    }
    ++inFlight_;
    if (burstDown_) {
      ++downCalls_;
      burstDown = &burstDown_;
    } else {
      downCalls_ += datagrams.size();
      down = &down_;
    }
  }
  std::size_t took = 0;
  if (burstDown != nullptr) {
    took = std::min((*burstDown)(datagrams), datagrams.size());
  } else {
    for (const auto& d : datagrams)
      took += static_cast<bool>((*down)(d)) ? 1 : 0;
  }
  bool last = false;
  {
    std::lock_guard lock(mu_);
    sent_ += took;
    failed_ += datagrams.size() - took;
    last = --inFlight_ == 0 && stopped_;
  }
  if (last) idle_.notify_all();
}

void MediaSender::flush() {
  MediaBurst::flush();
}

void MediaSender::start(std::shared_ptr<SrtpSession> session, Down down) {
  std::lock_guard lock(mu_);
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
  Down down;
  BurstDown burstDown;
  std::shared_ptr<SrtpSession> session;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    failed_ += queued_;
    queued_ = 0;
    idle_.wait(lock, [&] { return inFlight_ == 0; });
    down = std::move(down_);
    down_ = nullptr;
    burstDown = std::move(burstDown_);
    burstDown_ = nullptr;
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

std::uint64_t MediaSender::downCalls() const {
  std::lock_guard lock(mu_);
  return downCalls_;
}

}  // namespace kelto::rtc
