#include "video/encoder_feedback.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kelto::video {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::size_t kMaxWindowFrames = 1024;
constexpr auto kSentWindow = seconds(2);
constexpr auto kFreshness = seconds(3);
constexpr auto kMinMargin = milliseconds(20);
constexpr auto kBackoffInterval = milliseconds(500);
constexpr auto kHoldTime = milliseconds(500);
constexpr auto kRiseInterval = milliseconds(500);
constexpr auto kProbeLength = seconds(1);
constexpr auto kProbeInterval = seconds(2);
constexpr std::uint32_t kMaxRTTUnits = 655360;  // 10 s in 1/65536 s

bool within(const std::optional<FeedbackTime>& since, FeedbackTime now, nanoseconds limit) {
  return since && now >= *since && now - *since <= limit;
}

// Unlike within(), this also accepts a `since` that lies after now.
bool recent(const std::optional<FeedbackTime>& since, FeedbackTime now, nanoseconds limit) {
  return since && now - *since <= limit;
}

// Sign-extends a 24-bit difference, so a counter step across the wrap stays small: 2 - 0xFFFFFF
// gives 3, and 0xFFFFFF alone gives -1.
std::int32_t signed24(std::uint32_t v) {
  v &= 0xFFFFFF;
  return (v & 0x800000) != 0 ? static_cast<std::int32_t>(v) - 0x1000000
                             : static_cast<std::int32_t>(v);
}

}  // namespace

// Keeps the low 16 bits of the NTP seconds and the fraction in 1/65536 s: half a second after the
// Unix epoch gives 0x7E808000.
std::uint32_t compactNTP(FeedbackTime t) {
  constexpr std::int64_t kNTPEpochOffset = 2208988800;  // 1900 to 1970, in seconds
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = ns / 1'000'000'000 + kNTPEpochOffset;
  const std::int64_t frac = ns % 1'000'000'000;
  const auto frac16 = static_cast<std::uint32_t>((frac * 65536) / 1'000'000'000);
  return (static_cast<std::uint32_t>(secs & 0xFFFF) << 16) | (frac16 & 0xFFFF);
}

std::shared_ptr<EncoderFeedbackController> NewEncoderFeedbackController(int configured,
                                                                        std::uint32_t ssrc) {
  return std::make_shared<EncoderFeedbackController>(configured, ssrc);
}

EncoderFeedbackController::EncoderFeedbackController(int configured, std::uint32_t ssrc)
    : configured_(std::max(configured, 0)), target_(configured_), ssrc_(ssrc) {}

// The floor is 128 kbps or the ceiling if that is lower: a configured 2500 allows 128 to 2500, a
// configured 100 allows only 100.
int EncoderFeedbackController::clamp(int v) const {
  return std::max(std::min(configured_, 128), std::min(v, configured_));
}

// Drops frames that have left the window, then averages the rest. The divisor is at least one
// second, so the first frames of a stream do not show a huge rate: 50,000 bytes in the first half
// second count as 400 kbps.
int EncoderFeedbackController::sentKbps(FeedbackTime now) {
  const FeedbackTime cutoff = now - kSentWindow;
  while (!frames_.empty() && frames_.front().at < cutoff)
    frames_.pop_front();
  while (frames_.size() > kMaxWindowFrames)
    frames_.pop_front();
  double bytes = 0;
  for (const auto& f : frames_)
    bytes += f.bytes;
  const FeedbackTime start = (!firstSent_ || *firstSent_ < cutoff) ? cutoff : *firstSent_;
  const double elapsed = std::max(std::chrono::duration<double>(now - start).count(), 1.0);
  return static_cast<int>(bytes * 8 / elapsed / 1000);
}

bool EncoderFeedbackController::fresh(FeedbackTime now) const {
  return within(lastRR_, now, kFreshness);
}

// Tolerated round-trip increase over the baseline: 20 ms for a baseline of 30 ms, 50 ms for one of
// 100 ms.
EncoderFeedbackController::Duration EncoderFeedbackController::margin() const {
  return std::max<Duration>(baseRTT_ / 2, kMinMargin);
}

bool EncoderFeedbackController::healthy(FeedbackTime now) const {
  return fresh(now) && rttValid_ && loss_ == 0 && rtt_ <= baseRTT_ + margin();
}

// Not the opposite of healthy(): a fresh report without loss and without a valid round trip is
// neither, which blocks probes but causes no backoff.
bool EncoderFeedbackController::congested(FeedbackTime now) const {
  return fresh(now) && (loss_ > 0 || (rttValid_ && rtt_ > baseRTT_ + margin()));
}

void EncoderFeedbackController::ObserveSentFrame(int bytes, FeedbackTime at) {
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  if (lastSent_ && at < *lastSent_) return;
  if (!firstSent_) firstSent_ = at;
  lastSent_ = at;
  frames_.push_back({at, bytes});
  // Called for its trimming: adjust() returns before measuring while no encoder is known, and the
  // deque would grow with each frame.
  sentKbps(at);
  adjust(at, false);
}

bool EncoderFeedbackController::observeReport(const media::RtcpReportBlock& b, FeedbackTime now) {
  if (ssrc_ == 0 || b.ssrc != ssrc_) return false;
  if (lastRR_ && now < *lastRR_) return false;
  // The signed difference orders sequence numbers across the 32-bit wrap: 2 after 0xFFFFFFFF is 3
  // ahead. Repeated and older reports are rejected, which also keeps the span below above zero.
  if (haveSequence_ && static_cast<std::int32_t>(b.lastSequenceNumber - lastSequence_) <= 0) {
    return false;
  }
  // Takes the worse of two figures: the reported fraction (64 means 25%) and the losses since the
  // last accepted report (5 lost over 50 packets means 10%).
  double loss = static_cast<double>(b.fractionLost) * 100 / 256;
  if (haveSequence_) {
    const std::int32_t lost = signed24(b.totalLost - lastTotalLost_);
    if (lost > 0) {
      const std::uint32_t span = b.lastSequenceNumber - lastSequence_;
      loss = std::max(loss, static_cast<double>(lost) * 100 / static_cast<double>(span));
    }
  }
  haveSequence_ = true;
  lastSequence_ = b.lastSequenceNumber;
  lastRR_ = now;
  loss_ = loss;
  lastTotalLost_ = b.totalLost;
  rttValid_ = false;
  if (b.lastSenderReport != 0) {
    // Arithmetic modulo 2^32: a negative round trip wraps to a huge value and fails the limit. A
    // difference of 32768 units is 500 ms.
    const std::uint32_t d = compactNTP(now) - b.lastSenderReport - b.delaySinceLastSR;
    if (d <= kMaxRTTUnits) {
      rtt_ = Duration(static_cast<std::int64_t>(d) * 1'000'000'000 / 65536);
      rttValid_ = true;
      // The baseline never rises. Zero marks it as unmeasured, hence the floor of 1 µs.
      if (baseRTT_ == Duration(0) || rtt_ < baseRTT_) {
        baseRTT_ = std::max<Duration>(rtt_, std::chrono::microseconds(1));
      }
    }
  }
  if (healthy(now)) {
    ++healthyReports_;
  } else {
    healthyReports_ = 0;
  }
  return true;
}

void EncoderFeedbackController::Handle(std::span<const media::RtcpPacket> packets,
                                       EncoderFeedback* encoder, FeedbackTime now) {
  if (encoder == nullptr) return;
  std::lock_guard lock(mu_);
  encoder_ = encoder;

  bool accepted = false;
  for (const media::RtcpPacket& p : packets) {
    const std::vector<media::RtcpReportBlock>* blocks = nullptr;
    if (const auto* sr = std::get_if<media::RtcpSenderReport>(&p)) blocks = &sr->reports;
    if (const auto* rr = std::get_if<media::RtcpReceiverReport>(&p)) blocks = &rr->reports;
    if (blocks == nullptr) continue;
    for (const auto& b : *blocks) {
      if (observeReport(b, now)) accepted = true;
    }
  }

  bool keyframe = false;
  std::optional<double> raw;
  int kbps = 0;
  for (const media::RtcpPacket& p : packets) {
    if (const auto* pli = std::get_if<media::RtcpPli>(&p)) {
      if (pli->mediaSsrc == 0 || pli->mediaSsrc == ssrc_) keyframe = true;
    } else if (const auto* fir = std::get_if<media::RtcpFir>(&p)) {
      if (fir->entries.empty()) {
        if (fir->mediaSsrc == 0 || fir->mediaSsrc == ssrc_) keyframe = true;
      } else {
        for (const auto& e : fir->entries) {
          if (e.ssrc == ssrc_) keyframe = true;
        }
      }
    } else if (const auto* remb = std::get_if<media::RtcpRemb>(&p)) {
      const bool listed =
          std::find(remb->ssrcs.begin(), remb->ssrcs.end(), ssrc_) != remb->ssrcs.end();
      if (ssrc_ == 0 || !listed || configured_ <= 0 || !(remb->bitrate > 0) ||
          !std::isfinite(remb->bitrate)) {
        continue;
      }
      // The lowest estimate of the batch wins. The raw value is kept beside the clamped one
      // because probes compare it with its value at their start.
      if (raw && remb->bitrate >= *raw) continue;
      raw = remb->bitrate;
      kbps = static_cast<int>(std::min(remb->bitrate / 1000, static_cast<double>(configured_)));
      kbps = std::max(kbps, std::min(configured_, 128));
    }
  }
  if (raw) {
    remb_ = kbps;
    rawREMB_ = *raw;
    lastREMB_ = now;
  }
  if (keyframe) (void)encoder_->ForceKeyframe();
  adjust(now, accepted);
}

bool EncoderFeedbackController::setTarget(int v, const char* state, FeedbackTime now) {
  if (encoder_ == nullptr || configured_ <= 0) return false;
  const int t = clamp(v);
  // The encoder is called only for a real change. If it refuses, target_ keeps the bitrate last
  // accepted; after a change, healthy reports are counted anew.
  if (t != target_) {
    if (!encoder_->SetBitrate(t).ok()) {
      state_ = "encoder-error";
      return false;
    }
    target_ = t;
    lastChange_ = now;
    healthyReports_ = 0;
  }
  state_ = state;
  return true;
}

void EncoderFeedbackController::adjust(FeedbackTime now, bool reportAccepted) {
  if (encoder_ == nullptr || configured_ <= 0) return;
  const int sent = sentKbps(now);
  const bool isHealthy = healthy(now);
  const bool isCongested = congested(now);

  if (reportAccepted && isCongested &&
      (!lastCongestionBackoff_ || now - *lastCongestionBackoff_ >= kBackoffInterval)) {
    const int cut = target_ * 85 / 100;
    const int next = (remb_ > 0 && remb_ < cut) ? remb_ : cut;
    probeUntil_.reset();
    holdSince_.reset();
    if (setTarget(next, "congested", now)) lastCongestionBackoff_ = now;
    return;
  }
  if (remb_ < 1) return;
  const bool estimateFresh = within(lastREMB_, now, kFreshness);

  if (probeUntil_) {
    if (target_ <= remb_ && isHealthy && estimateFresh) {
      probeUntil_.reset();
      state_ = "remb-confirmed";
    } else {
      const bool ends = !isHealthy || !estimateFresh || now >= *probeUntil_ ||
                        rawREMB_ < probeBase_ || sent > target_ * 12 / 10;
      if (ends) {
        probeUntil_.reset();
        holdSince_.reset();
        healthyReports_ = 0;
        setTarget(remb_, "probe-ended", now);
      } else {
        state_ = "probing";
      }
      return;
    }
  }

  if (!estimateFresh) {
    state_ = "estimate-stale";
    return;
  }

  if (remb_ < target_) {
    const bool recentlySent = recent(lastSent_, now, kSentWindow);
    // A receiver's estimate grows only with what arrives: while the stream leaves most of its
    // budget unused on a healthy link (a still screen, a click now and then), an estimate
    // below the target, or a burst above the estimate, says how little was sent, not what the
    // link carries. The target stays for as long as that lasts; losses or a rising round trip
    // cut it above, at once. The hold below counts from the last moment of under-use, so a
    // stream that starts using its budget follows the estimate after it.
    const bool underBudget = recentlySent && sent < target_ * 6 / 10;
    if (isHealthy && underBudget) {
      holdSince_ = now;
      state_ = "holding";
      return;
    }
    const bool nearTarget = target_ - remb_ <= std::max(target_ / 20, 1);
    if (isHealthy && (nearTarget || holdSince_)) {
      if (!holdSince_) holdSince_ = now;
      if (now - *holdSince_ < kHoldTime) {
        state_ = "holding";
        return;
      }
    }
    holdSince_.reset();
    setTarget(remb_, "remb-limited", now);
    return;
  }
  holdSince_.reset();

  if (remb_ > target_) {
    if (!isCongested && (!lastChange_ || now - *lastChange_ >= kRiseInterval)) {
      setTarget(std::min(target_ + std::max(target_ / 5, 128), remb_), "recovering", now);
    }
    return;
  }

  state_ = "remb-limited";
  if (!isHealthy) {
    state_ = "feedback-unconfirmed";
    return;
  }
  if (rawREMB_ < static_cast<double>(target_) * 1000) return;
  if (!(healthyReports_ >= 2 && recent(lastSent_, now, kSentWindow))) return;
  if (sent > target_ * 12 / 10 || target_ >= configured_) return;
  if (lastProbe_ && now - *lastProbe_ < kProbeInterval) return;
  probeBase_ = rawREMB_;
  if (setTarget(std::min(target_ + std::max(target_ / 10, 32), configured_), "probing", now)) {
    probeUntil_ = now + kProbeLength;
    lastProbe_ = now;
    healthyReports_ = 0;
  }
}

FeedbackSnapshot EncoderFeedbackController::Snapshot(FeedbackTime now) {
  std::lock_guard lock(mu_);
  FeedbackSnapshot s;
  if (lastRR_) {
    s.reportAgeMs = static_cast<int>(std::max<std::int64_t>(
        std::chrono::duration_cast<milliseconds>(now - *lastRR_).count(), 0));
  }
  s.rttMs = rttValid_ ? std::chrono::duration<double, std::milli>(rtt_).count() : -1;
  // The cap keeps the value inside the int range; converting a larger double would be undefined.
  s.rembKbps = static_cast<int>(std::min(rawREMB_ / 1000, 2000000000.0));
  s.sentKbps = sentKbps(now);
  s.targetKbps = target_;
  s.state = state_;
  s.lossPct = loss_;
  return s;
}

int EncoderFeedbackController::TargetKbps() {
  std::lock_guard lock(mu_);
  return target_;
}

}  // namespace kelto::video
