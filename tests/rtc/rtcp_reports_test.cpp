// Sender and receiver reports: the times they carry, when they go, loss and the echo of the
// last sender report.
#include "rtc/media/rtcp_reports.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtp/rtcp.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

// Tests the report interceptors on a clock the test moves by hand: the lambda given to each one
// reads the local variable now. Sender reports are fed by writing packets through the bound
// writer, and receiver reports by reading headers through the bound reader. The reports are then
// asked for directly, so no timer has to fire.
TEST(SenderReport, NtpAndRtpTimesDescribeTheSameInstant) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto now = t0;
  SenderReportInterceptor sr([&] { return now; });
  StreamInfo info;
  info.ssrc = 77;
  info.clockRate = 90000;
  auto sink = std::make_shared<CaptureWriter>();
  auto w = sr.bindLocalStream(&info, sink);
  EXPECT_TRUE(sr.reports(now).empty()) << "nothing sent yet";
  RtpHeader h;
  h.ssrc = 77;
  // Close to the top of the range so that the reported time wraps: half a second at 90 kHz is
  // 45000 ticks, and the sum comes out as 40904.
  h.timestamp = 0xfffff000;
  auto payload = randomBytes(1000, 3);
  RtpAttributes a;
  ASSERT_TRUE(w->write(h, {{}, payload}, a).ok());
  ASSERT_TRUE(w->write(h, {{}, payload}, a).ok());
  now = t0 + 500ms;
  auto reports = sr.reports(now);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ssrc, 77u);
  EXPECT_EQ(reports[0].ntpTime, ntpTime(now));
  EXPECT_EQ(reports[0].rtpTime, static_cast<std::uint32_t>(0xfffff000u + 45000u));
  EXPECT_EQ(reports[0].packetCount, 2u);
  // Only payload bytes count, twice 1000; the RTP headers are left out.
  EXPECT_EQ(reports[0].octetCount, 2000u);
}

// The viewer's receiver reports carry a round trip only once a sender report has reached it;
// the bitrate controller takes a link without one for unconfirmed, so the first report of a
// stream goes out as soon as it has sent, not an interval later.
TEST(SenderReport, FirstAsSoonAsAStreamSendsThenEveryInterval) {
  // Keeps the period and drops the callback, so reports come only when the test calls reports().
  struct Recorder final : MediaScheduler {
    std::vector<Duration> periods;
    void every(Duration period, std::function<void()>) override { periods.push_back(period); }
  } scheduler;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto now = t0;
  SenderReportInterceptor sr([&] { return now; });
  sr.useScheduler(scheduler);
  auto sink = std::make_shared<CaptureWriter>();
  StreamInfo a;
  a.ssrc = 1;
  StreamInfo b;
  b.ssrc = 2;
  auto wa = sr.bindLocalStream(&a, sink);
  auto wb = sr.bindLocalStream(&b, sink);
  // Two bound streams share one timer.
  ASSERT_EQ(scheduler.periods.size(), 1u);
  EXPECT_LE(scheduler.periods[0], SenderReportInterceptor::kFirstReportWait);

  const auto send = [&](std::shared_ptr<RtpWriter>& w, std::uint32_t ssrc) {
    RtpHeader h;
    h.ssrc = ssrc;
    RtpAttributes attrs;
    ASSERT_TRUE(w->write(h, {{}, randomBytes(100, 1)}, attrs).ok());
  };
  const auto ssrcs = [&](std::chrono::milliseconds at) {
    now = t0 + at;
    std::vector<std::uint32_t> out;
    for (const auto& r : sr.reports(now))
      out.push_back(r.ssrc);
    return out;
  };
  EXPECT_TRUE(ssrcs(0ms).empty()) << "nothing sent yet";
  send(wa, 1);
  EXPECT_EQ(ssrcs(10ms), std::vector<std::uint32_t>{1}) << "the first report at once";
  EXPECT_TRUE(ssrcs(500ms).empty()) << "then not before the interval";
  send(wb, 2);
  EXPECT_EQ(ssrcs(600ms), std::vector<std::uint32_t>{2}) << "a later stream's first at once";
  // The interval runs from each stream's own last report: 1010 ms is one second after stream 1's
  // at 10 ms, and stream 2 is due at 1600 ms, not at 1500.
  EXPECT_EQ(ssrcs(1010ms), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(ssrcs(1500ms).empty());
  EXPECT_EQ(ssrcs(1600ms), std::vector<std::uint32_t>{2});
}

TEST(ReceiverReport, CountsLossAndEchoesTheLastSenderReport) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ReceiverReportInterceptor rr([&] { return now; });
  StreamInfo info;
  info.ssrc = 9;
  auto reader = rr.bindRemoteStream(info, nullptr);
  RtpHeader h;
  h.ssrc = 9;
  // 12 is missing, so five packets were expected and four came.
  for (std::uint16_t s : {10, 11, 13, 14}) {
    h.sequenceNumber = s;
    reader->read(h, {});
  }
  rr.senderReport(RtcpSr{9, 0x0000123456780000ull, 0, 0, 0, {}}, now);
  now += 1s;
  auto report = rr.report(now);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->reports.size(), 1u);
  EXPECT_EQ(report->reports[0].totalLost, 1u);
  EXPECT_EQ(report->reports[0].lastSequenceNumber, 14u);
  // The fraction is in 256ths: one lost of five gives 51.
  EXPECT_EQ(report->reports[0].fractionLost, 256 / 5);
  // The middle 32 bits of the 64-bit NTP time.
  EXPECT_EQ(report->reports[0].lastSenderReport, 0x12345678u);
  // The delay counts in units of 1/65536 s, so one second is 65536.
  EXPECT_EQ(report->reports[0].delaySinceLastSR, 65536u);
}
