// The sample track: timestamps, sequence numbers, closing, and resent packets.
#include "rtc/sample_track.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtc/media_sender.h"
#include "rtc/nack.h"
#include "rtc/screen_pacing.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

TEST(SampleTrack, TimestampsFollowDurationsAndPacketsCarryMarkerAndSequence) {
  auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
  ASSERT_TRUE(track.ok());
  auto sink = std::make_shared<CaptureWriter>();
  ASSERT_TRUE((*track)->WriteSample({media::ByteBuffer(10), 33ms}).ok()) << "unbound: dropped";
  (*track)->bind(0xabcdef, 96, sink, 65534, 0xfffffff0);
  const auto fifteenth = std::chrono::nanoseconds(1000000000 / 15);
  for (std::size_t size : {3000u, 100u, 100u}) {
    media::ByteBuffer b(size);
    ASSERT_TRUE((*track)->WriteSample({std::move(b), fifteenth}).ok());
  }
  ASSERT_EQ(sink->packets.size(), 5u);  // 3000 bytes in 3 packets, then 1 and 1
  std::vector<std::uint32_t> ts;
  for (std::size_t i = 0; i < sink->packets.size(); ++i) {
    auto p = parseRtp(sink->packets[i]);
    ASSERT_TRUE(p.ok());
    EXPECT_LE(sink->packets[i].size(), kRtpMtu - 8);
    EXPECT_EQ(p->header.ssrc, 0xabcdefu);
    EXPECT_EQ(p->header.payloadType, 96);
    EXPECT_EQ(p->header.sequenceNumber, static_cast<std::uint16_t>(65534 + i));
    EXPECT_EQ(p->header.marker, i == 2 || i == 3 || i == 4);
    ts.push_back(p->header.timestamp);
  }
  EXPECT_EQ(ts[0], 0xfffffff0u);
  EXPECT_EQ(ts[2], 0xfffffff0u);
  EXPECT_EQ(ts[3], 0xfffffff0u + 5999u) << "66666666 ns at 90 kHz, truncated";
  EXPECT_EQ(ts[4], 0xfffffff0u + 12000u - 1u) << "133333332 ns: the remainder is kept";
  EXPECT_FALSE(newLocalSampleTrack({"video/VP9", 90000, 0, "", {}}, "v", "s").ok());
}

// A connection that has closed (the peer left, or it failed) closes the track: the streaming
// loop ends quietly on media::kTrackClosed. Any other refused packet is the write's own error.
TEST(SampleTrack, AClosedConnectionClosesTheTrack) {
  struct Refusing final : RtpWriter {
    Error error;
    Result<std::size_t> write(const RtpHeader&, const RtpPayload&, RtpAttributes&) override {
      return error;
    }
  };
  const std::pair<Error, Error> cases[] = {
      {kConnectionClosed, media::kTrackClosed},
      {makeError("srtp not ready"), makeError("srtp not ready")},
      {kCanceled, kCanceled}};
  for (const auto& [refused, want] : cases) {
    auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
    ASSERT_TRUE(track.ok());
    auto writer = std::make_shared<Refusing>();
    writer->error = refused;
    (*track)->bind(1, 96, writer, 0, 0);
    auto st = (*track)->WriteSample({media::ByteBuffer(100), 33ms});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), want) << refused.message;
  }
  // The connection's own refusal once it is stopped is that error.
  MediaSender sender;
  sender.stop();
  const std::array<std::byte, 12> packet{};
  EXPECT_EQ(sender.send(packet, false).error(), kConnectionClosed);
}

TEST(SampleTrack, ResentPacketsMatchTheOriginalsAfterTheSampleIsGone) {
  // Parameter sets leave as a STAP-A the packetizer builds (a copy in the history), the rest as
  // pieces of the sample (references to it).
  auto track = newLocalSampleTrack({"video/H264", 90000, 0, "", {}}, "video", "screen");
  ASSERT_TRUE(track.ok());
  NackResponderInterceptor nack;
  StreamInfo info;
  info.ssrc = 5;
  info.rtcpFeedback = {"nack"};
  auto sink = std::make_shared<CaptureWriter>();
  (*track)->bind(5, 102, nack.bindLocalStream(&info, sink), 100, 0);
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<std::byte> annexB;
    for (const auto& n : {nal(0x67, 20, 1), nal(0x68, 6, 2), nal(0x65, 5000, 3 + frame),
                          nal(0x41, 300, 9 + frame)}) {
      annexB.insert(annexB.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
      annexB.insert(annexB.end(), n.begin(), n.end());
    }
    media::ByteBuffer sample(annexB.size());
    std::memcpy(sample.data(), annexB.data(), annexB.size());
    ASSERT_TRUE((*track)->WriteSample({std::move(sample), 33ms}).ok());
  }
  const std::size_t sent = sink->packets.size();
  ASSERT_GT(sent, 12u);
  RtcpNack all{1, 5, {}};
  for (std::size_t i = 0; i < sent; ++i)
    all.lost.push_back(static_cast<std::uint16_t>(100 + i));
  std::vector<RtcpMessage> msgs{all};
  nack.bindRTCPReader(nullptr)->read({}, msgs);
  ASSERT_EQ(sink->packets.size(), 2 * sent);
  for (std::size_t i = 0; i < sent; ++i)
    EXPECT_EQ(sink->packets[sent + i], sink->packets[i]) << "packet " << i;
}
