// The connection's media sender, used from several threads at once as the streaming thread,
// the RTCP timers and the NACK responder use it: every datagram it hands down unprotects to
// exactly the pieces it was given, and nothing is sent before the keys or after stop().
#include "rtc/media_sender.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

namespace kelto::rtc {
namespace {

class MediaSenderTest : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(GetParam()));
    std::iota(material.begin(), material.end(), std::uint8_t{3});
    auto c = SrtpSession::create(GetParam(), material, true);
    auto s = SrtpSession::create(GetParam(), material, false);
    ASSERT_TRUE(c.ok() && s.ok());
    ours = std::move(*c);
    peer = std::move(*s);
  }

  MediaSender::Down collect() {
    return [this](std::span<const std::byte> d) -> Status {
      std::lock_guard lock(mu);
      datagrams.emplace_back(d.begin(), d.end());
      return {};
    };
  }

  std::shared_ptr<SrtpSession> ours;
  std::unique_ptr<SrtpSession> peer;
  std::mutex mu;
  std::vector<std::vector<std::byte>> datagrams;
};

// An RTP header of SSRC `ssrc` and sequence number `seq`, and a payload in two pieces.
std::array<std::byte, 12> header(std::uint32_t ssrc, std::uint16_t seq) {
  std::array<std::byte, 12> h{};
  h[0] = std::byte{0x80};
  h[1] = std::byte{96};
  h[2] = std::byte(seq >> 8);
  h[3] = std::byte(seq & 0xff);
  for (int i = 0; i < 4; ++i)
    h[static_cast<std::size_t>(8 + i)] = std::byte((ssrc >> (24 - 8 * i)) & 0xff);
  return h;
}

TEST_P(MediaSenderTest, SendsNothingBeforeTheKeysAndAfterStop) {
  MediaSender sender;
  auto h = header(1, 1);
  EXPECT_EQ(sender.send(h, false).error().message, "srtp not ready");
  sender.start(ours, collect());
  EXPECT_TRUE(sender.send(h, false).ok());
  sender.stop();
  EXPECT_EQ(sender.send(h, false).error().message, "peer connection closed");
  sender.start(ours, collect());  // a stopped sender stays stopped
  EXPECT_FALSE(sender.send(h, false).ok());
  EXPECT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(sender.sentPackets(), 1u);
}

// A datagram the socket refuses is lost like any other (the stream goes on); packets that
// cannot be protected are errors.
TEST_P(MediaSenderTest, FailuresAreCountedAndOnlyBadPacketsReturned) {
  MediaSender sender;
  sender.start(ours, [](std::span<const std::byte>) -> Status { return makeError("full"); });
  auto h = header(1, 1);
  EXPECT_TRUE(sender.send(h, false).ok());
  const std::array<std::byte, 4> tooShort{};
  EXPECT_FALSE(sender.send(tooShort, false).ok());
  std::vector<std::byte> huge(MediaSender::kMaxPlainPacket + 1);
  huge[0] = std::byte{0x80};
  EXPECT_FALSE(sender.send(huge, false).ok());
  EXPECT_EQ(sender.failedPackets(), 3u);
  EXPECT_EQ(sender.sentPackets(), 0u);
}

TEST_P(MediaSenderTest, ConcurrentSendersEachDeliverWholePackets) {
  MediaSender sender;
  sender.start(ours, collect());
  constexpr int kThreads = 4;
  constexpr int kPackets = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Sizes from a few bytes to a full packet, payload bytes that name the thread.
        std::vector<std::byte> body(1180, std::byte(t));
        const std::array<std::byte, 2> prefix{std::byte{0x90}, std::byte(t)};
        for (int i = 0; i < kPackets; ++i) {
          auto h = header(100 + static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(i));
          std::size_t n = static_cast<std::size_t>(i * 7) % body.size();
          const std::array<std::span<const std::byte>, 3> pieces{
              std::span<const std::byte>(h), prefix, std::span<const std::byte>(body.data(), n)};
          ASSERT_TRUE(sender.send(pieces, false).ok());
        }
      });
    }
  }
  ASSERT_EQ(datagrams.size(), static_cast<std::size_t>(kThreads * kPackets));
  std::set<std::pair<int, int>> seen;
  for (auto& d : datagrams) {
    auto n = peer->unprotectRtp(d);
    ASSERT_TRUE(n.ok());
    const int t = std::to_integer<int>(d[11]) - 100;
    const int seq = (std::to_integer<int>(d[2]) << 8) | std::to_integer<int>(d[3]);
    ASSERT_GE(*n, 14u);
    EXPECT_EQ(*n, 12 + 2 + static_cast<std::size_t>(seq * 7) % 1180);
    EXPECT_EQ(d[12], std::byte{0x90});
    EXPECT_EQ(std::to_integer<int>(d[13]), t);
    for (std::size_t i = 14; i < *n; ++i)
      ASSERT_EQ(std::to_integer<int>(d[i]), t) << "bytes of another packet";
    seen.emplace(t, seq);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPackets));
  EXPECT_EQ(sender.sentPackets(), static_cast<std::uint64_t>(kThreads * kPackets));
}

TEST_P(MediaSenderTest, RtcpIsProtectedAsSrtcp) {
  MediaSender sender;
  sender.start(ours, collect());
  const std::array<std::byte, 8> rr{std::byte{0x80}, std::byte{201}, std::byte{0}, std::byte{1},
                                    std::byte{0},    std::byte{0},   std::byte{0}, std::byte{9}};
  ASSERT_TRUE(sender.send(rr, true).ok());
  ASSERT_EQ(datagrams.size(), 1u);
  auto n = peer->unprotectRtcp(datagrams[0]);
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(std::equal(rr.begin(), rr.end(), datagrams[0].begin()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, MediaSenderTest,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm,
                                           SrtpProfile::Aes128CmSha1_80));

}  // namespace
}  // namespace kelto::rtc
