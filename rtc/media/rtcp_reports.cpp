/*
 * Gathers per-stream RTP statistics and turns them into RTCP sender and receiver reports on a
 * timer. Binding a stream wraps its writer or reader: sent packets are recorded through sent(),
 * arriving packets and the peer's sender reports through received() and senderReport(). Each tick
 * then computes the reports from that state and writes them to the bound RTCP writer. An
 * interceptor's one mutex guards its stream map and RTCP writer. The wrappers hold plain
 * references to their interceptor, which must outlive them.
 */
#include "rtc/media/rtcp_reports.h"

#include <algorithm>
#include <cmath>

namespace kelto::rtc {
namespace {

// The fallback clock is built once and captured, so all readings of the returned function share
// one starting point.
WallClockFn orSteadyWall(WallClockFn f) {
  if (f) return f;
  return [clock = SteadyWallClock(systemClock())] { return clock.now(); };
}

class CountingWriter final : public RtpWriter {
 public:
  CountingWriter(SenderReportInterceptor& owner, std::uint32_t ssrc,
                 std::shared_ptr<RtpWriter> next)
      : owner_(owner), ssrc_(ssrc), next_(std::move(next)) {}
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes& a) override {
    auto n = next_->write(h, p, a);
    // Counted only after the next writer took the packet, so refused packets never enter the
    // reported totals; the size is the payload without the RTP header.
    if (n) owner_.sent(ssrc_, h, p.size());
    return n;
  }

 private:
  SenderReportInterceptor& owner_;
  std::uint32_t ssrc_;
  std::shared_ptr<RtpWriter> next_;
};

class StatsReader final : public RtpReader {
 public:
  StatsReader(ReceiverReportInterceptor& owner, std::uint32_t clockRate, WallClockFn now,
              std::shared_ptr<RtpReader> next)
      : owner_(owner), clockRate_(clockRate), now_(std::move(now)), next_(std::move(next)) {}
  void read(const RtpHeader& h, std::span<const std::byte> payload) override {
    // Recorded before forwarding, and also when no next reader is bound.
    owner_.received(h, clockRate_, now_());
    if (next_) next_->read(h, payload);
  }

 private:
  ReceiverReportInterceptor& owner_;
  std::uint32_t clockRate_;
  WallClockFn now_;
  std::shared_ptr<RtpReader> next_;
};

class SrReader final : public RtcpReader {
 public:
  SrReader(ReceiverReportInterceptor& owner, WallClockFn now, std::shared_ptr<RtcpReader> next)
      : owner_(owner), now_(std::move(now)), next_(std::move(next)) {}
  void read(std::span<const std::byte> raw, std::span<const RtcpMessage> packets) override {
    for (const auto& m : packets) {
      // Only sender reports are picked out; the whole compound packet still goes on unchanged.
      if (const auto* sr = std::get_if<RtcpSr>(&m)) owner_.senderReport(*sr, now_());
    }
    if (next_) next_->read(raw, packets);
  }

 private:
  ReceiverReportInterceptor& owner_;
  WallClockFn now_;
  std::shared_ptr<RtcpReader> next_;
};

}  // namespace

SenderReportInterceptor::SenderReportInterceptor(WallClockFn now, std::chrono::nanoseconds interval)
    : now_(orSteadyWall(std::move(now))), interval_(interval) {}

std::shared_ptr<RtcpWriter> SenderReportInterceptor::bindRTCPWriter(
    std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = writer;
  return writer;
}

std::shared_ptr<RtpWriter> SenderReportInterceptor::bindLocalStream(
    const StreamInfo* info, std::shared_ptr<RtpWriter> writer) {
  // A stream without info passes through uncounted and arms no timer.
  if (info == nullptr) return writer;
  {
    std::lock_guard lock(mu_);
    Stream s;
    s.clockRate = info->clockRate == 0 ? 90000 : info->clockRate;
    // Binding an SSRC again replaces its entry: the totals restart at zero and a first report
    // becomes due again.
    streams_[info->ssrc] = s;
  }
  // The timer runs faster than the reports: with an interval of 1 s it ticks every 50 ms, and
  // reports() holds each stream to one report per second.
  armEvery(std::min<std::chrono::nanoseconds>(interval_, kFirstReportWait));
  return std::make_shared<CountingWriter>(*this, info->ssrc, std::move(writer));
}

void SenderReportInterceptor::unbindLocalStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

Status SenderReportInterceptor::close() {
  closed_ = true;
  return {};
}

void SenderReportInterceptor::tick() {
  if (closed_) return;
  // reports() takes and releases mu_ before writeRtcpEach receives it; the mutex is not recursive,
  // so the two must not nest.
  writeRtcpEach(mu_, writer_, reports(now_()), &appendSr);
}

void SenderReportInterceptor::sent(std::uint32_t ssrc, const RtpHeader& h, std::size_t payload) {
  auto at = now_();
  std::lock_guard lock(mu_);
  auto it = streams_.find(ssrc);
  // Packets written through a wrapper after its stream was unbound are ignored here.
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.any = true;
  s.lastRtpTime = h.timestamp;
  s.lastWall = at;
  ++s.packets;
  // Both totals wrap modulo 2^32.
  s.octets += static_cast<std::uint32_t>(payload);
}

std::vector<RtcpSr> SenderReportInterceptor::reports(std::chrono::system_clock::time_point now) {
  std::vector<RtcpSr> out;
  std::lock_guard lock(mu_);
  for (auto& [ssrc, s] : streams_) {
    // With a 1 s interval and a last report at 10.00 s, a tick at 10.95 s skips the stream and one
    // at 11.00 s reports it.
    if (!s.any || (s.lastReport && now - *s.lastReport < interval_)) continue;
    s.lastReport = now;
    RtcpSr sr;
    sr.ssrc = ssrc;
    sr.ntpTime = ntpTime(now);
    // Moves the last packet's RTP time forward to `now`, so that it names the same instant as
    // ntpTime. A last timestamp of 9000 sent 20 ms ago at 90000 Hz gives 9000 + 1800 = 10800. A
    // negative elapsed time also works, since the unsigned addition wraps.
    double elapsed = std::chrono::duration<double>(now - s.lastWall).count();
    auto ticks = static_cast<std::int64_t>(std::llround(elapsed * s.clockRate));
    sr.rtpTime = s.lastRtpTime + static_cast<std::uint32_t>(ticks);
    sr.packetCount = s.packets;
    sr.octetCount = s.octets;
    out.push_back(std::move(sr));
  }
  return out;
}

ReceiverReportInterceptor::ReceiverReportInterceptor(WallClockFn now, std::uint32_t senderSsrc)
    : now_(orSteadyWall(std::move(now))), senderSsrc_(senderSsrc) {}

std::shared_ptr<RtcpReader> ReceiverReportInterceptor::bindRTCPReader(
    std::shared_ptr<RtcpReader> reader) {
  return std::make_shared<SrReader>(*this, now_, std::move(reader));
}

std::shared_ptr<RtcpWriter> ReceiverReportInterceptor::bindRTCPWriter(
    std::shared_ptr<RtcpWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = writer;
  return writer;
}

std::shared_ptr<RtpReader> ReceiverReportInterceptor::bindRemoteStream(
    const StreamInfo& info, std::shared_ptr<RtpReader> reader) {
  {
    std::lock_guard lock(mu_);
    // Unlike the sender side, binding again keeps the statistics gathered so far and changes only
    // the clock rate.
    streams_[info.ssrc].clockRate = info.clockRate == 0 ? 90000 : info.clockRate;
  }
  armEvery(kInterval);
  return std::make_shared<StatsReader>(*this, info.clockRate == 0 ? 90000 : info.clockRate, now_,
                                       std::move(reader));
}

void ReceiverReportInterceptor::unbindRemoteStream(const StreamInfo& info) {
  std::lock_guard lock(mu_);
  streams_.erase(info.ssrc);
}

Status ReceiverReportInterceptor::close() {
  closed_ = true;
  return {};
}

void ReceiverReportInterceptor::tick() {
  if (closed_) return;
  auto rr = report(now_());
  // No report means no stream has received a packet yet, and nothing is written.
  if (rr) writeRtcpEach(mu_, writer_, std::vector<RtcpRr>{*rr}, &appendRr);
}

void ReceiverReportInterceptor::received(const RtpHeader& h, std::uint32_t clockRate,
                                         std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  // Keyed by the packet's own SSRC; an entry is created if there is none.
  Stream& s = streams_[h.ssrc];
  s.clockRate = clockRate;
  if (!s.started) {
    s.started = true;
    s.baseSeq = h.sequenceNumber;
    s.maxSeq = h.sequenceNumber;
  } else {
    // The signed 16-bit difference tells a wrap from a late packet. After 65534, number 2 gives +4
    // and, being smaller, counts a new cycle; after 2, a late 65534 gives -4 and leaves the
    // maximum alone.
    auto delta = static_cast<std::int16_t>(h.sequenceNumber - s.maxSeq);
    if (delta > 0) {
      if (h.sequenceNumber < s.maxSeq) ++s.cycles;
      s.maxSeq = h.sequenceNumber;
    }
  }
  // Late and duplicate packets count too, so this can exceed the number expected.
  ++s.received;
  // Interarrival jitter (RFC 3550 A.8), in RTP units.
  auto arrival = static_cast<std::int64_t>(
      std::chrono::duration<double>(at.time_since_epoch()).count() * clockRate);
  // The two clocks have unrelated origins, so one transit value means nothing alone; only the
  // change between packets is used, and the first packet just sets the reference.
  std::int64_t transit = arrival - static_cast<std::int64_t>(h.timestamp);
  if (s.haveTransit) {
    double d = std::abs(static_cast<double>(transit - s.lastTransit));
    // Smoothed by a sixteenth: from 0, a change of 160 units gives 10, and a second one gives 10 +
    // 150/16 = 19.375.
    s.jitter += (d - s.jitter) / 16;
  }
  s.lastTransit = transit;
  s.haveTransit = true;
}

void ReceiverReportInterceptor::senderReport(const RtcpSr& sr,
                                             std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(sr.ssrc);
  if (it == streams_.end()) return;
  // Keeps the middle 32 bits of the NTP time: the low 16 bits of the seconds and the high 16 of
  // the fraction, the form a report block echoes.
  it->second.lastSr = static_cast<std::uint32_t>((sr.ntpTime >> 16) & 0xffffffff);
  it->second.lastSrAt = at;
}

std::optional<RtcpRr> ReceiverReportInterceptor::report(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  RtcpRr rr;
  rr.ssrc = senderSsrc_;
  for (auto& [ssrc, s] : streams_) {
    // Without a first packet there is no base sequence number to count from.
    if (!s.started) continue;
    RtcpReportBlock b;
    b.ssrc = ssrc;
    // With base 65534, one cycle and maximum 2, extMax is 65538 and 5 packets were expected
    // (65534, 65535, 0, 1, 2).
    std::uint64_t extMax = (std::uint64_t{s.cycles} << 16) + s.maxSeq;
    std::uint64_t expected = extMax - s.baseSeq + 1;
    std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(s.received);
    // Duplicates can make the loss negative, which is reported as 0; the upper bound is the
    // largest positive value of the signed 24-bit field.
    b.totalLost = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lost, 0, 0x7fffff));
    // The fraction covers only the time since the previous call, so each call to report() ends an
    // interval for every started stream.
    std::uint64_t expectedInterval = expected - s.expectedPrior;
    std::uint64_t receivedInterval = s.received - s.receivedPrior;
    s.expectedPrior = expected;
    s.receivedPrior = s.received;
    if (expectedInterval > 0 && expectedInterval > receivedInterval) {
      // In 1/256 units: 100 expected and 75 received give (25 << 8) / 100 = 64, a quarter. The
      // expected count grows only when a packet arrives, so the quotient stays below 256 and fits
      // the byte.
      b.fractionLost = static_cast<std::uint8_t>(((expectedInterval - receivedInterval) << 8) /
                                                 expectedInterval);
    }
    b.lastSequenceNumber = static_cast<std::uint32_t>(extMax);
    b.jitter = static_cast<std::uint32_t>(s.jitter);
    b.lastSenderReport = s.lastSr;
    // Zero means no sender report yet, and the delay keeps its default. Otherwise it is in 1/65536
    // s: half a second gives 32768. A clock that went back counts as 0, since converting a
    // negative double to unsigned is undefined.
    if (s.lastSr != 0) {
      double d = std::chrono::duration<double>(now - s.lastSrAt).count();
      b.delaySinceLastSR = static_cast<std::uint32_t>(std::max(0.0, d) * 65536);
    }
    rr.reports.push_back(b);
  }
  if (rr.reports.empty()) return std::nullopt;
  return rr;
}

}  // namespace kelto::rtc
