// Transport-wide feedback for incoming streams: arrivals, losses, deltas and leaps ahead.
#include "rtc/media/twcc.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtp/rtcp.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

TEST(TwccFeedback, ReportsArrivalsWithLossesAndDeltas) {
  TwccFeedbackInterceptor twcc;
  auto t = std::chrono::steady_clock::time_point(10s);
  twcc.received(3, 100, t);
  twcc.received(3, 102, t + 5ms);
  twcc.received(3, 101, t + 6ms);
  twcc.received(3, 104, t + 20ms);
  auto fbs = twcc.feedback();
  ASSERT_EQ(fbs.size(), 1u);
  std::vector<std::byte> out;
  appendTransportCc(out, fbs[0]);
  auto parsed = parseRtcp(out);
  ASSERT_TRUE(parsed.ok());
  const auto& fb = std::get<RtcpTransportCc>(parsed->at(0));
  EXPECT_EQ(fb.baseSequenceNumber, 100);
  ASSERT_EQ(fb.packets.size(), 5u);
  EXPECT_TRUE(fb.packets[1].received);
  EXPECT_FALSE(fb.packets[3].received);
  EXPECT_EQ(fb.packets[1].deltaUs, 6000);
  EXPECT_EQ(fb.packets[2].deltaUs, -1000) << "102 arrived before 101";
  EXPECT_EQ(fb.packets[4].deltaUs, 15000) << "104 arrived 15 ms after 102";
  EXPECT_TRUE(twcc.feedback().empty());
}

// A peer whose transport-wide sequence numbers leap ahead gets its newest arrivals reported,
// not a status for each of the numbers leapt over (an RTCP flood for a few packets in).
TEST(TwccFeedback, LeapsAheadAreReportedWithinTheSpan) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> before;  // reported first
    std::vector<std::uint16_t> leaps;   // then these, 30000 apart and wrapping
  } cases[] = {
      {"within one interval", {}, {0, 30000, 60000, 24464, 54464}},
      {"after a report", {7, 8}, {30008, 60008}},
  };
  for (const auto& c : cases) {
    TwccFeedbackInterceptor twcc;
    auto t = std::chrono::steady_clock::time_point(10s);
    for (auto seq : c.before)
      twcc.received(3, seq, t);
    if (!c.before.empty()) {
      ASSERT_EQ(twcc.feedback().size(), 1u) << c.name;
    }
    for (auto seq : c.leaps) {
      t += 1ms;
      twcc.received(3, seq, t);
    }
    std::size_t statuses = 0;
    std::optional<RtcpTransportCc::Status> newest;
    for (const auto& fb : twcc.feedback()) {
      statuses += fb.packets.size();
      std::vector<std::byte> out;
      appendTransportCc(out, fb);
      ASSERT_TRUE(parseRtcp(out).ok()) << c.name;
      if (!fb.packets.empty()) newest = fb.packets.back();
    }
    EXPECT_LE(statuses, static_cast<std::size_t>(TwccFeedbackInterceptor::kMaxReportSpan))
        << c.name;
    ASSERT_TRUE(newest) << c.name;
    EXPECT_EQ(newest->sequenceNumber, c.leaps.back()) << c.name;
    EXPECT_TRUE(newest->received) << c.name;
  }
}
