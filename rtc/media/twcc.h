// Transport-wide congestion control feedback for incoming streams that carry the transport-wide
// sequence number extension: arrival times are collected and reported every 100 ms, from the
// binding of the first such stream on.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "rtc/media/interceptor.h"

namespace kelto::rtc {

class TwccFeedbackInterceptor final : public PeriodicInterceptor {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  // A report covers at most this many sequence numbers, the newest ones: arrivals below them
  // are not reported (the sender counts them lost).
  static constexpr std::int64_t kMaxReportSpan = 4096;

  // `clock` stamps the arrivals.
  explicit TwccFeedbackInterceptor(Clock& clock = systemClock(), std::uint32_t senderSsrc = 1)
      : clock_(clock), senderSsrc_(senderSsrc) {}
  std::shared_ptr<RtcpWriter> bindRTCPWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> bindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> reader) override;
  Status close() override;

  // Records the arrival of a packet with its transport-wide sequence number.
  void received(std::uint32_t mediaSsrc, std::uint16_t sequenceNumber,
                std::chrono::steady_clock::time_point at);
  // The feedback for what arrived since the last call (none when nothing did).
  std::vector<RtcpTransportCc> feedback();

 private:
  void tick() override;

  Clock& clock_;
  std::uint32_t senderSsrc_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::uint32_t mediaSsrc_ = 0;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> arrivals_;  // unwrapped seq
  bool started_ = false;
  std::int64_t lastUnwrapped_ = 0;
  std::int64_t nextToReport_ = -1;
  std::uint8_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> epoch_;
  std::shared_ptr<RtcpWriter> writer_;
};

}  // namespace kelto::rtc
