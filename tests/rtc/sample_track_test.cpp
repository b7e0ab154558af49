// The sample track: timestamps, sequence numbers, closing, and resent packets.
#include "rtc/media/sample_track.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtc/media/nack.h"
#include "rtc/media/screen_pacing.h"
#include "rtc/transport/media_sender.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

namespace {
// A sample of `size` zero bytes: to a VP8 track, a key frame.
media::ByteBuffer zeroed(std::size_t size) {
  media::ByteBuffer b(size);
  if (size > 0) std::memset(b.data(), 0, size);
  return b;
}
}  // namespace

TEST(SampleTrack, TimestampsFollowDurationsAndPacketsCarryMarkerAndSequence) {
  auto track = newLocalSampleTrack({"video/VP8", 90000, 0, "", {}}, "video", "screen");
  ASSERT_TRUE(track.ok());
  auto sink = std::make_shared<CaptureWriter>();
  ASSERT_TRUE((*track)->WriteSample({zeroed(10), 33ms}).ok()) << "unbound: dropped";
  (*track)->bind(0xabcdef, 96, sink, 65534, 0xfffffff0);
  const auto fifteenth = std::chrono::nanoseconds(1000000000 / 15);
  for (std::size_t size : {3000u, 100u, 100u}) {
    ASSERT_TRUE((*track)->WriteSample({zeroed(size), fifteenth}).ok());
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

// An encoder started before the connection is up has its key frame dropped with the unbound
// track's samples; the frames after it cannot be decoded, and a viewer given them asks for a key
// frame at once, which costs a new encoder. After each binding nothing leaves before a frame that
// decodes alone, and the first that leaves takes the binding's first sequence number.
TEST(SampleTrack, AfterABindingNothingLeavesBeforeAFrameThatDecodesAlone) {
  auto annexB = [](std::initializer_list<std::vector<std::byte>> nals) {
    std::vector<std::byte> out;
    for (const auto& n : nals) {
      out.insert(out.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  };
  auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v)
      out.push_back(static_cast<std::byte>(b));
    return out;
  };
  struct Case {
    const char* mime;
    std::vector<std::byte> key, delta;
  };
  const Case cases[] = {
      {"video/VP8", bytes({0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a}), bytes({0x31, 0x02, 0x00, 0x00})},
      {"video/H264", annexB({nal(0x09, 2, 1), nal(0x67, 20, 1), nal(0x68, 6, 2), nal(0x65, 50, 3)}),
       annexB({nal(0x09, 2, 1), nal(0x41, 30, 4)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    const auto codec = *media::codecFromMimeType(c.mime);
    auto plain = [](const std::vector<std::byte>& b) {
      return std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    };
    EXPECT_TRUE(decodesAlone(codec, plain(c.key)));
    EXPECT_FALSE(decodesAlone(codec, plain(c.delta)));
    auto track = newLocalSampleTrack({c.mime, 90000, 0, "", {}}, "video", "screen");
    ASSERT_TRUE(track.ok());
    auto write = [&](const std::vector<std::byte>& b) {
      media::ByteBuffer sample(b.size());
      std::memcpy(sample.data(), b.data(), b.size());
      return (*track)->WriteSample({std::move(sample), 33ms}).ok();
    };
    auto sink = std::make_shared<CaptureWriter>();
    ASSERT_TRUE(write(c.key)) << "unbound: dropped";
    (*track)->bind(7, 96, sink, 500, 0);
    ASSERT_TRUE(write(c.delta));
    ASSERT_TRUE(write(c.delta));
    EXPECT_TRUE(sink->packets.empty()) << "a frame after the lost key frame left";
    ASSERT_TRUE(write(c.key));
    const std::size_t keyPackets = sink->packets.size();
    ASSERT_GE(keyPackets, 1u);
    ASSERT_TRUE(write(c.delta));
    ASSERT_EQ(sink->packets.size(), keyPackets + 1);
    for (std::size_t i = 0; i < sink->packets.size(); ++i)
      EXPECT_EQ(parseRtp(sink->packets[i])->header.sequenceNumber, 500 + i);

    // A new binding waits for a key frame again.
    auto again = std::make_shared<CaptureWriter>();
    (*track)->bind(7, 96, again, 900, 0);
    ASSERT_TRUE(write(c.delta));
    EXPECT_TRUE(again->packets.empty());
    ASSERT_TRUE(write(c.key));
    EXPECT_EQ(again->packets.size(), keyPackets);
  }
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
    auto st = (*track)->WriteSample({zeroed(100), 33ms});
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
