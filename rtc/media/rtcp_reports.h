// RTCP reports (RFC 3550 §6.4): sender reports for our local streams, with an NTP time and
// the RTP time of the same instant, and receiver reports for remote streams.
//
// Time: each interceptor reads one wall clock, `now`. The peer echoes our last sender report's
// NTP time (LSR) with the delay since (DLSR), so a round-trip time is `now - LSR - DLSR` only
// when `now` is read on the clock that stamped that report: whoever computes it gives the
// sender reports its own clock. Without one they use the system's steady clock read as
// wall-clock time from when the interceptor was made (SteadyWallClock), which a step of the
// system's wall clock does not move.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "rtc/media/interceptor.h"
#include "rtc/media/screen_pacing.h"

namespace kelto::rtc {

// Reports each local stream as soon as it has sent its first packet (within `kFirstReportWait`),
// then every `interval`: the peer's receiver reports echo the last sender report, and until
// one has arrived they carry no round trip, so the first must not wait a whole interval.
class SenderReportInterceptor final : public PeriodicInterceptor {
 public:
  explicit SenderReportInterceptor(WallClockFn now = {},
                                   std::chrono::nanoseconds interval = std::chrono::seconds(1));
  std::shared_ptr<RtcpWriter> bindRTCPWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo* info,
                                             std::shared_ptr<RtpWriter> writer) override;
  void unbindLocalStream(const StreamInfo& info) override;
  Status close() override;

  // How often the timer looks for a stream that is due (at most `interval`).
  static constexpr std::chrono::milliseconds kFirstReportWait{50};

  // The sender reports due at the time `now`, and from then on counted as sent: a stream that
  // has sent something and was never reported, or last reported `interval` or more ago. The
  // RTP time is extrapolated from the last packet sent with the stream's clock rate.
  std::vector<RtcpSr> reports(std::chrono::system_clock::time_point now);
  void sent(std::uint32_t ssrc, const RtpHeader& header, std::size_t payloadSize);

 private:
  struct Stream {
    std::uint32_t clockRate = 90000;
    bool any = false;
    std::uint32_t lastRtpTime = 0;
    std::chrono::system_clock::time_point lastWall;
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    std::optional<std::chrono::system_clock::time_point> lastReport{};
  };
  void tick() override;

  WallClockFn now_;
  std::chrono::nanoseconds interval_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<std::uint32_t, Stream> streams_;
  std::shared_ptr<RtcpWriter> writer_;
};

// Reports every second once a remote stream is bound.
class ReceiverReportInterceptor final : public PeriodicInterceptor {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  explicit ReceiverReportInterceptor(WallClockFn now = {}, std::uint32_t senderSsrc = 1);
  std::shared_ptr<RtcpReader> bindRTCPReader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtcpWriter> bindRTCPWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> bindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> reader) override;
  void unbindRemoteStream(const StreamInfo& info) override;
  Status close() override;

  void received(const RtpHeader& header, std::uint32_t clockRate,
                std::chrono::system_clock::time_point at);
  void senderReport(const RtcpSr& sr, std::chrono::system_clock::time_point at);
  // The receiver report for every remote stream, or none when there is no stream.
  std::optional<RtcpRr> report(std::chrono::system_clock::time_point now);

 private:
  struct Stream {
    std::uint32_t clockRate = 90000;
    bool started = false;
    std::uint32_t cycles = 0;
    std::uint16_t baseSeq = 0;
    std::uint16_t maxSeq = 0;
    std::uint64_t received = 0;
    std::uint64_t expectedPrior = 0;
    std::uint64_t receivedPrior = 0;
    double jitter = 0;
    std::int64_t lastTransit = 0;
    bool haveTransit = false;
    std::uint32_t lastSr = 0;
    std::chrono::system_clock::time_point lastSrAt;
  };
  void tick() override;

  WallClockFn now_;
  std::uint32_t senderSsrc_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<std::uint32_t, Stream> streams_;
  std::shared_ptr<RtcpWriter> writer_;
};

}  // namespace kelto::rtc
