#include "rtc/media/pacing_policy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kelto::rtc {

void PacedPacket::setPayload(const RtpPayload& payload,
                             const std::shared_ptr<const void>* bodyOwner) {
  const bool owned = bodyOwner != nullptr && *bodyOwner != nullptr && !payload.body.empty();
  prefixSize_ = payload.prefix.size();
  prefixCopied_ = prefixSize_ > kInlinePrefix;
  copied_.clear();
  if (prefixCopied_) {
    copied_.assign(payload.prefix.begin(), payload.prefix.end());
  } else if (prefixSize_ != 0) {
    std::memcpy(prefix_.data(), payload.prefix.data(), prefixSize_);
  }
  if (owned) {
    owner_ = *bodyOwner;
    body_ = payload.body;
  } else {
    owner_.reset();
    copied_.insert(copied_.end(), payload.body.begin(), payload.body.end());
    body_ = {};
  }
}

RtpPayload PacedPacket::payload() const {
  const std::span<const std::byte> copied(copied_);
  std::span<const std::byte> prefix = prefixCopied_
                                          ? copied.first(prefixSize_)
                                          : std::span<const std::byte>(prefix_).first(prefixSize_);
  std::span<const std::byte> body =
      owner_ ? body_ : copied.subspan(prefixCopied_ ? prefixSize_ : 0);
  return RtpPayload{prefix, body};
}

PacingPolicy::PacingPolicy(Config config) : config_(std::move(config)) {
  if (!config_.now) config_.now = [] { return std::chrono::system_clock::now(); };
  last_ = config_.now();
  frames_.reserve(config_.maxFrames);
}

double PacingPolicy::rateBytesPerSecond() const {
  std::int64_t kbps = config_.configuredKbps;
  if (config_.targetKbps) {
    const std::int64_t t = config_.targetKbps();
    if (t > 0) kbps = std::min<std::int64_t>(kbps, t);
  }
  return static_cast<double>(kbps) * kScreenRateFactor;
}

// The bucket follows the target at every refill; a clock that went back resets the reference.
double PacingPolicy::refill(WallTime now) {
  const double rate = rateBytesPerSecond();
  if (now > last_) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(kScreenBucketBytes, tokens_ + secs * rate);
  }
  last_ = now;
  return rate;
}

bool PacingPolicy::enqueueFrame(std::vector<PacedPacket>& packets) {
  if (packets.empty()) return true;
  if (!frameRoom()) {
    ++counters_.framesRefused;
    return false;
  }
  Frame f;
  if (!spare_.empty()) {
    f.packets = std::move(spare_.back());
    spare_.pop_back();
  }
  // The caller keeps the spare buffer: the next frame is written into it without allocating.
  std::swap(f.packets, packets);
  packets.clear();
  frames_.push_back(std::move(f));
  return true;
}

bool PacingPolicy::enqueueRetransmission(PacedPacket packet) {
  PacedStream& s = *packet.stream;
  PacedStream::Sent& record = s.sent[packet.header.sequenceNumber % kPacedSentRecord];
  if (!record.used || record.sequenceNumber != packet.header.sequenceNumber) {
    ++counters_.resendUnknown;
    return false;
  }
  if (record.epoch != generation()) {
    ++counters_.resendStale;
    return false;
  }
  if (record.resendQueued) {
    ++counters_.resendDuplicate;
    return false;
  }
  if (queuedResends() >= config_.maxResends) {
    ++counters_.resendOverflow;
    return false;
  }
  if (resendHead_ == resends_.size()) {
    resends_.clear();
    resendHead_ = 0;
  }
  record.resendQueued = true;
  packet.retransmission = true;
  packet.epoch = record.epoch;
  packet.originalStamp = record.stamp;
  resends_.push_back(std::move(packet));
  return true;
}

PacedPacket* PacingPolicy::head() {
  for (;;) {
    PacedPacket* p = nullptr;
    if (resendHead_ < resends_.size()) {
      p = &resends_[resendHead_];
    } else if (!frames_.empty()) {
      p = &frames_.front().packets[frames_.front().head];
    } else {
      return nullptr;
    }
    if (p->stream->closed.load(std::memory_order_acquire)) {
      ++counters_.closedDropped;
    } else if (p->retransmission && p->epoch != generation()) {
      ++counters_.resendStale;
    } else {
      return p;
    }
    popHead();
  }
}

void PacingPolicy::popHead() {
  if (resendHead_ < resends_.size()) {
    PacedPacket& p = resends_[resendHead_];
    if (p.stream) {
      PacedStream::Sent& r = p.stream->sent[p.header.sequenceNumber % kPacedSentRecord];
      if (r.sequenceNumber == p.header.sequenceNumber) r.resendQueued = false;
    }
    p = PacedPacket{};
    if (++resendHead_ == resends_.size()) {
      resends_.clear();
      resendHead_ = 0;
    }
    return;
  }
  Frame& f = frames_.front();
  if (++f.head == f.packets.size()) {
    f.packets.clear();
    if (spare_.size() < config_.maxFrames) spare_.push_back(std::move(f.packets));
    frames_.erase(frames_.begin());
  }
}

std::optional<WallTime> PacingPolicy::nextSendTime() {
  const WallTime now = config_.now();
  const double rate = refill(now);
  const PacedPacket* p = head();
  if (p == nullptr) return std::nullopt;
  // A packet larger than the bucket leaves once it is full, into debt.
  const double need = std::min(p->cost, kScreenBucketBytes) - tokens_;
  if (need <= 0) return now;
  const double ns = std::ceil(need / rate * 1e9);
  std::chrono::nanoseconds d{1};
  if (std::isfinite(ns) && ns >= 1 && ns < 9.2e18) {
    d = std::min(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)), kScreenLongestWait);
  }
  return now + std::chrono::duration_cast<WallTime::duration>(d);
}

void PacingPolicy::takeReady(std::vector<PacedPacket>& out) {
  const WallTime now = config_.now();
  (void)refill(now);
  std::uint32_t stamp = 0;
  bool stamped = false;
  while (PacedPacket* p = head()) {
    if (tokens_ < std::min(p->cost, kScreenBucketBytes)) break;
    tokens_ -= p->cost;
    PacedStream& s = *p->stream;
    PacedStream::Sent& record = s.sent[p->header.sequenceNumber % kPacedSentRecord];
    if (s.absSendTimeId != 0) {
      std::uint32_t v = 0;
      if (p->retransmission) {
        v = p->originalStamp;  // the original's bytes: SRTP protects them to the same again
      } else {
        if (!stamped) {
          stamp = absSendTime(now);
          stamped = true;
        }
        v = stamp;
      }
      const std::array<std::byte, 3> bytes{std::byte((v >> 16) & 0xff), std::byte((v >> 8) & 0xff),
                                           std::byte(v & 0xff)};
      // The writer set this extension (zero) when it queued the packet: replacing it fits.
      (void)p->header.setExtension(static_cast<std::uint8_t>(s.absSendTimeId), bytes);
      if (!p->retransmission) record.stamp = v;
    }
    if (p->retransmission) {
      if (record.sequenceNumber == p->header.sequenceNumber) record.resendQueued = false;
      ++counters_.resent;
    } else {
      record.used = true;
      record.resendQueued = false;
      record.sequenceNumber = p->header.sequenceNumber;
      record.epoch = p->epoch;
      ++counters_.sent;
    }
    out.push_back(std::move(*p));
    popHead();
  }
}

}  // namespace kelto::rtc
