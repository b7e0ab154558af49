#include "video/encoder_feedback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kelto::video {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSSRC = 0x1234;

class RecordingSink final : public EncoderFeedback {
 public:
  Status ForceKeyframe() override {
    ++keyframes;
    return {};
  }
  Status SetBitrate(int kbps) override {
    // Recorded before the refusal, so `calls` holds attempts, including those that failed.
    calls.push_back(kbps);
    if (refuse) return makeError("encoder_restart_debounce");
    return {};
  }
  int keyframes = 0;
  std::vector<int> calls;
  bool refuse = false;
};

class Controller : public ::testing::Test {
 protected:
  // A wall-clock start well away from any NTP wrap.
  const FeedbackTime t0 = FeedbackTime(std::chrono::seconds(1'765'000'000));
  RecordingSink sink;
  std::uint32_t seq = 1000;

  // A receiver report block for our stream, one sequence step newer than the last; `rtt`
  // (0: no round-trip information) is encoded through LSR and DLSR as seen at `now`.
  media::RtcpPacket rr(FeedbackTime now, std::chrono::nanoseconds rtt = 50ms,
                       std::uint8_t fraction = 0, std::uint32_t totalLost = 0,
                       std::uint32_t step = 100) {
    seq += step;
    media::RtcpReportBlock b{.ssrc = kSSRC,
                             .fractionLost = fraction,
                             .totalLost = totalLost,
                             .lastSequenceNumber = seq,
                             .jitter = 0,
                             .lastSenderReport = 0,
                             .delaySinceLastSR = 0};
    if (rtt > 0ns) {
      // LSR and DLSR count in 1/65536 s: 50 ms gives 50,000,000 * 65536 / 1,000,000,000 = 3276
      // units. The round trip is worked out as now - LSR - DLSR, which gives `units` back;
      // unsigned arithmetic keeps that right across a wrap.
      const auto units = static_cast<std::uint32_t>(rtt.count() * 65536 / 1'000'000'000);
      b.delaySinceLastSR = 3277;  // 50 ms held by the viewer
      b.lastSenderReport = compactNTP(now) - b.delaySinceLastSR - units;
    }
    return media::RtcpReceiverReport{.ssrc = 99, .reports = {b}};
  }
  static media::RtcpPacket remb(double bps, std::vector<std::uint32_t> ssrcs = {kSSRC}) {
    return media::RtcpRemb{.senderSsrc = 99, .bitrate = bps, .ssrcs = std::move(ssrcs)};
  }
  void handle(EncoderFeedbackController& c, std::vector<media::RtcpPacket> batch,
              FeedbackTime now) {
    c.Handle(batch, &sink, now);
  }
};

TEST_F(Controller, SnapshotBeforeAnyReport) {
  EncoderFeedbackController c(8000, kSSRC);
  EXPECT_EQ(c.Snapshot(t0), (FeedbackSnapshot{0, 8000, 0, -1, "startup", -1, 0}));
  EXPECT_EQ(c.TargetKbps(), 8000);
  // Without a sink nothing is decided.
  c.ObserveSentFrame(50000, t0);
  EXPECT_EQ(c.Snapshot(t0).state, "startup");
}

TEST_F(Controller, FollowsAnEstimateJustBelowTheTargetAfterAHoldWhenHealthy) {
  EncoderFeedbackController c(8000, kSSRC);
  handle(c, {rr(t0)}, t0);
  c.ObserveSentFrame(1'300'000, t0 + 10ms);  // the stream uses its budget
  handle(c, {rr(t0 + 100ms), remb(7'700'000)}, t0 + 100ms);
  EXPECT_EQ(c.Snapshot(t0 + 100ms).state, "holding");
  EXPECT_EQ(c.TargetKbps(), 8000);
  handle(c, {rr(t0 + 400ms)}, t0 + 400ms);
  EXPECT_EQ(c.Snapshot(t0 + 400ms).state, "holding");
  handle(c, {rr(t0 + 600ms)}, t0 + 600ms);
  EXPECT_EQ(c.TargetKbps(), 7700);
  EXPECT_EQ(c.Snapshot(t0 + 600ms).state, "remb-limited");
  EXPECT_EQ(sink.calls, std::vector<int>{7700});
}

// A still screen sends little, so the receiver's estimate sinks towards what arrives: that is no
// evidence about the link, and the target stays until the link or the stream says otherwise.
TEST_F(Controller, AStillScreenKeepsItsTargetUntilTheLinkOrTheStreamSaysOtherwise) {
  struct Case {
    const char* name;
    std::chrono::seconds stillFor;
    std::uint8_t fractionLostAfter;  // the reports after the still part
    int framesAfter;                 // bytes per frame after the still part
    std::chrono::milliseconds afterFor;
    int wantTarget;
    const char* wantState;
  };
  const Case cases[] = {
      {"still for ten minutes on a healthy link", 600s, 0, 1000, 3s, 8000, "holding"},
      {"still, then a report with losses", 5s, 26, 1000, 500ms, 3000, "congested"},
      {"still, then a burst above the estimate", 5s, 0, 50'000, 3s, 8000, "holding"},
      {"still, then a stream that uses its budget", 5s, 0, 70'000, 3s, 3000, "remb-limited"},
  };
  for (const Case& k : cases) {
    RecordingSink s;
    EncoderFeedbackController c(8000, kSSRC);
    FeedbackTime now = t0;
    // A frame every 100 ms, a receiver report and a low estimate every 500 ms.
    auto step = [&](int frameBytes, std::uint8_t fraction) {
      now += 100ms;
      c.ObserveSentFrame(frameBytes, now);
      if ((now - t0) % 500ms == 0ms) {
        c.Handle(std::vector<media::RtcpPacket>{rr(now, 50ms, fraction), remb(3'000'000)}, &s, now);
      }
    };
    while (now - t0 < k.stillFor)
      step(1000, 0);  // 80 kbps
    EXPECT_EQ(c.TargetKbps(), 8000) << k.name;
    EXPECT_EQ(c.Snapshot(now).state, "holding") << k.name;
    EXPECT_TRUE(s.calls.empty()) << k.name;

    const FeedbackTime after = now;
    while (now - after < k.afterFor)
      step(k.framesAfter, k.fractionLostAfter);
    EXPECT_EQ(c.TargetKbps(), k.wantTarget) << k.name;
    EXPECT_EQ(c.Snapshot(now).state, std::string(k.wantState)) << k.name;
  }
}

TEST_F(Controller, AStreamLeavingUnderUseFollowsTheEstimateOnlyAfterTheHold) {
  EncoderFeedbackController c(8000, kSSRC);
  FeedbackTime now = t0;
  handle(c, {rr(now)}, now);
  for (int i = 0; i < 20; ++i) {  // two seconds of a still screen under a 3000 kbps estimate
    now += 100ms;
    c.ObserveSentFrame(1000, now);
    handle(c, {rr(now), remb(3'000'000)}, now);
  }
  // The screen changes: 5600 kbps from now on, above the estimate and 60 % of the target. The
  // window of the sent rate reaches that after some frames; the target waits half a second more.
  std::optional<FeedbackTime> leftUnderUse;
  while (c.TargetKbps() == 8000 && now - t0 < 10s) {
    now += 100ms;
    c.ObserveSentFrame(70'000, now);
    handle(c, {rr(now), remb(3'000'000)}, now);
    if (!leftUnderUse && c.Snapshot(now).sentKbps >= 4800) leftUnderUse = now;
  }
  ASSERT_TRUE(leftUnderUse);
  EXPECT_EQ(c.TargetKbps(), 3000);
  EXPECT_GE(now - *leftUnderUse, 400ms);
  EXPECT_LE(now - *leftUnderUse, 600ms);
  EXPECT_EQ(sink.calls, std::vector<int>{3000});
}

TEST_F(Controller, FollowsALowerEstimateAtOnceOtherwise) {
  struct Case {
    const char* name;
    bool healthy;
    int sentBytes;
  };
  const Case cases[] = {
      {"reports without round-trip time", false, 1000},
      {"using most of its budget", true, 700000},  // 5600 kbps over the 1 s minimum
  };
  for (const Case& k : cases) {
    RecordingSink s;
    EncoderFeedbackController c(8000, kSSRC);
    const auto rtt = k.healthy ? 50ms : 0ms;
    c.Handle(std::vector<media::RtcpPacket>{rr(t0, rtt)}, &s, t0);
    c.ObserveSentFrame(k.sentBytes, t0 + 10ms);
    c.Handle(std::vector<media::RtcpPacket>{rr(t0 + 100ms, rtt), remb(3'000'000)}, &s, t0 + 100ms);
    EXPECT_EQ(c.TargetKbps(), 3000) << k.name;
    EXPECT_EQ(c.Snapshot(t0 + 100ms).state, "remb-limited") << k.name;
  }
}

TEST_F(Controller, ClampsToTheConfiguredRate) {
  EncoderFeedbackController c(100, kSSRC);
  handle(c, {rr(t0, 0ns), remb(50'000)}, t0);
  EXPECT_EQ(c.TargetKbps(), 100);  // the floor is the configured rate too
  handle(c, {rr(t0 + 600ms, 0ns, 128)}, t0 + 600ms);
  EXPECT_EQ(c.TargetKbps(), 100);  // a congestion cut cannot go below it
  EXPECT_EQ(c.Snapshot(t0 + 600ms).state, "congested");
  handle(c, {remb(90'000'000)}, t0 + 2s);
  EXPECT_EQ(c.TargetKbps(), 100);
  EXPECT_TRUE(sink.calls.empty());
}

TEST_F(Controller, FlooredEstimateNeverProbes) {
  EncoderFeedbackController c(8000, kSSRC);
  handle(c, {rr(t0, 0ns), remb(50'000)}, t0);
  EXPECT_EQ(c.TargetKbps(), 128);
  // Healthy reports with little sent would start a probe if the estimate matched the target. Here
  // the estimate, 50, is below the floored target of 128, so the target must stay.
  for (int i = 1; i <= 6; ++i) {
    const auto now = t0 + i * 300ms;
    c.ObserveSentFrame(100, now);
    handle(c, {rr(now), remb(50'000)}, now);
  }
  EXPECT_EQ(c.TargetKbps(), 128);
  const auto snap = c.Snapshot(t0 + 1800ms);
  EXPECT_EQ(snap.rembKbps, 50);
  EXPECT_EQ(snap.state, "remb-limited");
  EXPECT_EQ(sink.calls, std::vector<int>{128});
}

TEST_F(Controller, CongestionBacksOff) {
  EncoderFeedbackController c(5000, kSSRC);
  // 26/256 is 10.2 % loss. Each cut keeps 85 %: 5000 becomes 4250, and 4250 becomes 3612.5, cut to
  // 3612.
  handle(c, {rr(t0, 50ms, 26)}, t0);  // about 10 % lost
  EXPECT_EQ(c.TargetKbps(), 4250);
  EXPECT_EQ(c.Snapshot(t0).state, "congested");
  handle(c, {rr(t0 + 300ms, 50ms, 26)}, t0 + 300ms);
  EXPECT_EQ(c.TargetKbps(), 4250);  // at most one cut per 500 ms
  handle(c, {rr(t0 + 500ms, 50ms, 26)}, t0 + 500ms);
  EXPECT_EQ(c.TargetKbps(), 3612);
  EXPECT_EQ(sink.calls, (std::vector<int>{4250, 3612}));

  // A known lower estimate is taken instead of the cut.
  RecordingSink s2;
  EncoderFeedbackController d(5000, kSSRC);
  d.Handle(std::vector<media::RtcpPacket>{rr(t0, 50ms, 26), remb(3'000'000)}, &s2, t0);
  EXPECT_EQ(d.TargetKbps(), 3000);
}

TEST_F(Controller, LossFromTheCumulativeCount) {
  EncoderFeedbackController c(8000, kSSRC);
  handle(c, {rr(t0, 50ms, 0, 0)}, t0);
  // The fraction field is 0, so the loss has to come from the difference to the first report: 10
  // more lost over 100 sequence numbers. The cut is then 8000 * 0.85 = 6800.
  handle(c, {rr(t0 + 1s, 50ms, 0, 10, 100)}, t0 + 1s);  // 10 lost of 100
  EXPECT_DOUBLE_EQ(c.Snapshot(t0 + 1s).lossPct, 10.0);
  EXPECT_EQ(c.TargetKbps(), 6800);
}

TEST_F(Controller, RecoversInSteps) {
  struct Case {
    double start;
    int want;
  };
  // 1000 rises by 20 % to 1200. For 200 that would be only 40, and the step is 128 instead, giving
  // 328. No receiver reports are sent, so the higher estimate alone drives the rise.
  for (const Case k : {Case{1'000'000, 1200}, Case{200'000, 328}}) {
    RecordingSink s;
    EncoderFeedbackController c(8000, kSSRC);
    c.Handle(std::vector<media::RtcpPacket>{remb(k.start)}, &s, t0);
    ASSERT_EQ(c.TargetKbps(), static_cast<int>(k.start / 1000));
    c.Handle(std::vector<media::RtcpPacket>{remb(4'000'000)}, &s, t0 + 300ms);
    EXPECT_EQ(c.TargetKbps(), static_cast<int>(k.start / 1000));  // within 500 ms of a change
    c.Handle(std::vector<media::RtcpPacket>{remb(4'000'000)}, &s, t0 + 600ms);
    EXPECT_EQ(c.TargetKbps(), k.want);
    EXPECT_EQ(c.Snapshot(t0 + 600ms).state, "recovering");
  }
}

TEST_F(Controller, ProbesAndFallsBack) {
  EncoderFeedbackController c(8000, kSSRC);
  handle(c, {rr(t0), remb(2'000'000)}, t0);
  ASSERT_EQ(c.TargetKbps(), 2000);
  c.ObserveSentFrame(1000, t0 + 10ms);
  handle(c, {rr(t0 + 100ms), remb(2'000'000)}, t0 + 100ms);
  EXPECT_EQ(c.Snapshot(t0 + 100ms).state, "remb-limited");  // one healthy report so far
  // The second healthy report starts a probe 10 % above the estimate, 2000 to 2200. It comes 200
  // ms after the change at t0, so the 500 ms spacing of recovery steps does not hold it back.
  handle(c, {rr(t0 + 200ms), remb(2'000'000)}, t0 + 200ms);
  EXPECT_EQ(c.TargetKbps(), 2200);
  EXPECT_EQ(c.Snapshot(t0 + 200ms).state, "probing");
  handle(c, {rr(t0 + 700ms), remb(2'000'000)}, t0 + 700ms);
  EXPECT_EQ(c.Snapshot(t0 + 700ms).state, "probing");
  // The probe has run for 1 s and the estimate never passed 2000, so the target returns there.
  handle(c, {rr(t0 + 1200ms), remb(2'000'000)}, t0 + 1200ms);
  EXPECT_EQ(c.TargetKbps(), 2000);
  EXPECT_EQ(c.Snapshot(t0 + 1200ms).state, "probe-ended");
  EXPECT_EQ(sink.calls, (std::vector<int>{2000, 2200, 2000}));
}

TEST_F(Controller, ProbeConfirmedByTheEstimate) {
  EncoderFeedbackController c(8000, kSSRC);
  handle(c, {rr(t0), remb(2'000'000)}, t0);
  c.ObserveSentFrame(1000, t0 + 10ms);
  handle(c, {rr(t0 + 100ms), remb(2'000'000)}, t0 + 100ms);
  handle(c, {rr(t0 + 200ms), remb(2'000'000)}, t0 + 200ms);
  ASSERT_EQ(c.TargetKbps(), 2200);
  // 2300 covers the probed 2200, so the rate is kept. Only 300 ms have passed since the change to
  // 2200, too soon to rise further.
  handle(c, {rr(t0 + 500ms), remb(2'300'000)}, t0 + 500ms);
  // The probe ends and the target stays; a rise waits for 500 ms after the last change.
  EXPECT_EQ(c.Snapshot(t0 + 500ms).state, "remb-confirmed");
  handle(c, {rr(t0 + 1300ms), remb(2'200'000)}, t0 + 1300ms);
  EXPECT_EQ(c.TargetKbps(), 2200);
  EXPECT_EQ(sink.calls, (std::vector<int>{2000, 2200}));
}

TEST_F(Controller, KeyframeRequests) {
  struct Case {
    const char* name;
    std::vector<media::RtcpPacket> batch;
    int want;
  };
  // In a PLI the second number is the media SSRC, and 0 there stands for any stream. In a FIR the
  // entries decide when there are some: a header naming us does not count if the entries name
  // others. Several requests in one batch give one keyframe.
  const std::vector<Case> cases = {
      {"PLI for any stream, several in a batch",
       {media::RtcpPli{1, 0}, media::RtcpPli{1, kSSRC}, media::RtcpFir{1, 0, {{kSSRC, 1}}}},
       1},
      {"PLI for another stream", {media::RtcpPli{1, 77}}, 0},
      {"FIR entry names us", {media::RtcpFir{1, 77, {{5, 1}, {kSSRC, 2}}}}, 1},
      {"FIR entries name others only", {media::RtcpFir{1, kSSRC, {{5, 1}}}}, 0},
      {"FIR without entries for any stream", {media::RtcpFir{1, 0, {}}}, 1},
      {"other packets", {media::RtcpOther{204}}, 0},
  };
  for (const Case& k : cases) {
    RecordingSink s;
    EncoderFeedbackController c(8000, kSSRC);
    c.Handle(k.batch, &s, t0);
    EXPECT_EQ(s.keyframes, k.want) << k.name;
  }
}

TEST_F(Controller, RembSelection) {
  struct Case {
    const char* name;
    std::vector<media::RtcpPacket> batch;
    int want;  // target after the batch
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No receiver reports are included, so an accepted lower estimate applies at once and the target
  // shows which one was chosen. 8000 means the estimates were ignored or capped at the configured
  // rate.
  const std::vector<Case> cases = {
      {"lowest wins", {remb(5'000'000), remb(3'000'000), remb(4'000'000)}, 3000},
      {"not listing us", {remb(1'000'000, {5, 6})}, 8000},
      {"zero, negative, infinite, not a number", {remb(0), remb(-5), remb(inf), remb(nan)}, 8000},
      {"above the configured rate", {remb(90'000'000)}, 8000},
  };
  for (const Case& k : cases) {
    RecordingSink s;
    EncoderFeedbackController c(8000, kSSRC);
    c.Handle(k.batch, &s, t0);
    EXPECT_EQ(c.TargetKbps(), k.want) << k.name;
  }
  // An unknown SSRC accepts no estimate at all.
  RecordingSink s;
  EncoderFeedbackController unknown(8000, 0);
  unknown.Handle(std::vector<media::RtcpPacket>{remb(1'000'000, {0})}, &s, t0);
  EXPECT_EQ(unknown.Snapshot(t0).rembKbps, 0);
}

TEST_F(Controller, ReportOrderingAndRoundTrip) {
  EncoderFeedbackController c(8000, kSSRC);
  handle(c, {rr(t0, 100ms)}, t0);
  auto snap = c.Snapshot(t0 + 250ms);
  EXPECT_EQ(snap.reportAgeMs, 250);
  EXPECT_NEAR(snap.rttMs, 100.0, 0.1);

  // The same sequence number again is ignored: the report's age keeps running.
  seq -= 100;
  // rr() adds the 100 back, so the number repeats. The 300 ms round trip would show up below if
  // the report were taken.
  handle(c, {rr(t0 + 1s, 300ms)}, t0 + 1s);
  EXPECT_EQ(c.Snapshot(t0 + 1s).reportAgeMs, 1000);
  EXPECT_NEAR(c.Snapshot(t0 + 1s).rttMs, 100.0, 0.1);
  // A report for another stream is ignored.
  media::RtcpPacket other = rr(t0 + 1s);
  std::get<media::RtcpReceiverReport>(other).reports[0].ssrc = 5;
  handle(c, {other}, t0 + 1s);
  EXPECT_EQ(c.Snapshot(t0 + 1s).reportAgeMs, 1000);
  // A round trip above 10 s is discarded.
  handle(c, {rr(t0 + 2s, 11s)}, t0 + 2s);
  // The old 100 ms is not kept, yet the report itself counts, so its age is 0.
  EXPECT_EQ(c.Snapshot(t0 + 2s).rttMs, -1);
  EXPECT_EQ(c.Snapshot(t0 + 2s).reportAgeMs, 0);
}

TEST_F(Controller, RefusedChanges) {
  EncoderFeedbackController c(5000, kSSRC);
  sink.refuse = true;
  handle(c, {rr(t0, 50ms, 26)}, t0);
  EXPECT_EQ(c.TargetKbps(), 5000);
  EXPECT_EQ(c.Snapshot(t0).state, "encoder-error");
  // The refused cut is retried on the next accepted report, without the 500 ms wait.
  sink.refuse = false;
  handle(c, {rr(t0 + 100ms, 50ms, 26)}, t0 + 100ms);
  EXPECT_EQ(c.TargetKbps(), 4250);
  // Both attempts are listed: the refused one left the target at 5000, so the retry computes 4250
  // again.
  EXPECT_EQ(sink.calls, (std::vector<int>{4250, 4250}));
}

TEST_F(Controller, StaleEstimateAndUnconfirmedFeedback) {
  EncoderFeedbackController c(8000, kSSRC);
  handle(c, {remb(2'000'000)}, t0);
  EXPECT_EQ(c.TargetKbps(), 2000);
  c.ObserveSentFrame(1000, t0 + 1s);
  EXPECT_EQ(c.Snapshot(t0 + 1s).state, "feedback-unconfirmed");  // no receiver reports
  c.ObserveSentFrame(1000, t0 + 4s);
  EXPECT_EQ(c.Snapshot(t0 + 4s).state, "estimate-stale");
}

TEST_F(Controller, SentRateWindow) {
  EncoderFeedbackController c(8000, kSSRC);
  c.ObserveSentFrame(125000, t0);
  c.ObserveSentFrame(125000, t0 + 500ms);
  c.ObserveSentFrame(125000, t0 + 1s);
  c.ObserveSentFrame(999999, t0 + 900ms);             // older than the last frame: ignored
  EXPECT_EQ(c.Snapshot(t0 + 1s).sentKbps, 3000);      // 375000 bytes over at least 1 s
  // Left are the frames at 500 ms and 1 s: 250000 bytes, or 2000 kbit, over the 2 s since the
  // older one.
  EXPECT_EQ(c.Snapshot(t0 + 2500ms).sentKbps, 1000);  // the first frame left the window
  EXPECT_EQ(c.Snapshot(t0 + 10s).sentKbps, 0);
}

// The result is the low 16 bits of the seconds, then the top 16 bits of the fraction: 0x7E80 and
// 0x8000 for half a second. rr() relies on this being the unit of LSR.
TEST(CompactNTP, MiddleBitsOfTheNTPTime) {
  // 1970-01-01 is NTP second 2208988800 = 0x83AA7E80; half a second is fraction 0x8000.
  EXPECT_EQ(compactNTP(FeedbackTime(std::chrono::milliseconds(500))), 0x7E808000u);
  EXPECT_EQ(compactNTP(FeedbackTime(std::chrono::seconds(1))), 0x7E810000u);
}

}  // namespace
}  // namespace kelto::video
