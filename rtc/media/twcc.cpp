/*
 * Notes when packets with a transport-wide sequence number arrive and turns the notes into
 * feedback packets. The reader stamps a packet, hands its number to received() and passes the
 * packet on; tick() sends what feedback() makes of the collected arrivals. Both sides work on the
 * same map under mu_, and nextToReport_ keeps a number from being reported twice.
 */
#include "rtc/media/twcc.h"

namespace kelto::rtc {
namespace {

// Holds the interceptor by reference, so the interceptor must outlive its readers.
class TwccReader final : public RtpReader {
 public:
  TwccReader(TwccFeedbackInterceptor& owner, int id, Clock& clock, std::shared_ptr<RtpReader> next)
      : owner_(owner), id_(id), clock_(clock), next_(std::move(next)) {}
  void read(const RtpHeader& h, std::span<const std::byte> payload) override {
    if (const auto* e = h.findExtension(static_cast<std::uint8_t>(id_)); e && e->size >= 2) {
      auto seq = static_cast<std::uint16_t>((std::to_integer<unsigned>(e->data[0]) << 8) |
                                            std::to_integer<unsigned>(e->data[1]));
      owner_.received(h.ssrc, seq, clock_.now());
    }
    if (next_) next_->read(h, payload);
  }

 private:
  TwccFeedbackInterceptor& owner_;
  int id_;
  Clock& clock_;
  std::shared_ptr<RtpReader> next_;
};

}  // namespace

std::shared_ptr<RtcpWriter> TwccFeedbackInterceptor::bindRTCPWriter(
    std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = writer;
  return writer;
}

std::shared_ptr<RtpReader> TwccFeedbackInterceptor::bindRemoteStream(
    const StreamInfo& info, std::shared_ptr<RtpReader> reader) {
  int id = info.extensionId(kTransportCcUri);
  if (id == 0) return reader;
  armEvery(kInterval);
  return std::make_shared<TwccReader>(*this, id, clock_, std::move(reader));
}

Status TwccFeedbackInterceptor::close() {
  closed_ = true;
  return {};
}

void TwccFeedbackInterceptor::tick() {
  if (closed_) return;
  // feedback() locks and releases mu_ while the arguments are evaluated, before writeRtcpEach is
  // entered with the same mutex.
  writeRtcpEach(mu_, writer_, feedback(), &appendTransportCc);
}

void TwccFeedbackInterceptor::received(std::uint32_t mediaSsrc, std::uint16_t seq,
                                       std::chrono::steady_clock::time_point at) {
  constexpr std::size_t kMaxPending = 4096;
  std::lock_guard lock(mu_);
  mediaSsrc_ = mediaSsrc;
  std::int64_t unwrapped = seq;
  if (started_) {
    // The signed 16-bit difference carries the number across a wrap: after 65535, a 2 gives delta
    // 3 and unwraps to 65538. A late packet gives a negative delta and leaves lastUnwrapped_ where
    // it is.
    auto delta = static_cast<std::int16_t>(seq - static_cast<std::uint16_t>(lastUnwrapped_));
    unwrapped = lastUnwrapped_ + delta;
    if (delta > 0) lastUnwrapped_ = unwrapped;
  } else {
    started_ = true;
    lastUnwrapped_ = unwrapped;
  }
  if (nextToReport_ >= 0 && unwrapped < nextToReport_) return;  // already reported
  if (arrivals_.size() >= kMaxPending) arrivals_.erase(arrivals_.begin());
  // emplace leaves an existing entry alone, so a duplicate keeps its first arrival time.
  arrivals_.emplace(unwrapped, at);
}

std::vector<RtcpTransportCc> TwccFeedbackInterceptor::feedback() {
  std::vector<RtcpTransportCc> out;
  std::lock_guard lock(mu_);
  if (arrivals_.empty()) return out;
  if (!epoch_) epoch_ = arrivals_.begin()->second;
  std::int64_t first = arrivals_.begin()->first;
  // Starts where the last report ended, so losses between reports show: with 10 next and 12 the
  // first arrival, 10 and 11 go out as not received.
  if (nextToReport_ >= 0 && nextToReport_ < first) first = nextToReport_;
  std::int64_t last = arrivals_.rbegin()->first;
  auto it = arrivals_.begin();
  // Numbers leapt over would each take a status: a few packets from a peer that jumps ahead
  // would make a flood of feedback.
  if (last - first >= kMaxReportSpan) {
    first = last - kMaxReportSpan + 1;
    it = arrivals_.lower_bound(first);
  }
  while (first <= last) {
    RtcpTransportCc fb;
    fb.senderSsrc = senderSsrc_;
    fb.mediaSsrc = mediaSsrc_;
    fb.baseSequenceNumber = static_cast<std::uint16_t>(first);
    fb.feedbackCount = count_++;
    // The reference time: the first arrival, in 64 ms since our epoch.
    auto ref =
        std::chrono::duration_cast<std::chrono::milliseconds>(it->second - *epoch_).count() / 64;
    fb.referenceTime = static_cast<std::int32_t>(ref & 0x7fffff);
    // Deltas count from the rounded reference: an arrival 200 ms after the epoch gives ref 3, or
    // 192 ms, and a first delta of 8 ms.
    auto previous = *epoch_ + std::chrono::milliseconds(ref * 64);
    std::int64_t seq = first;
    for (; seq <= last && fb.packets.size() < 0xffff; ++seq) {
      RtcpTransportCc::Status st;
      st.sequenceNumber = static_cast<std::uint16_t>(seq);
      if (it != arrivals_.end() && it->first == seq) {
        auto delta =
            std::chrono::duration_cast<std::chrono::microseconds>(it->second - previous).count();
        // The limits are a signed 16-bit count of 250 us steps: 32767 * 250 = 8191750.
        if (delta < -8192000 || delta > 8191750) break;  // the next feedback starts here
        st.received = true;
        st.deltaUs = static_cast<std::int32_t>(delta / 250 * 250);
        // Advances by the rounded delta, so rounding errors don't add up: a 300 us gap is sent as
        // 250, and the other 50 count towards the next.
        previous += std::chrono::microseconds(st.deltaUs);
        ++it;
      }
      fb.packets.push_back(st);
    }
    first = seq;
    if (!fb.packets.empty()) out.push_back(std::move(fb));
    if (it == arrivals_.end()) break;
  }
  nextToReport_ = last + 1;
  arrivals_.clear();
  return out;
}

}  // namespace kelto::rtc
