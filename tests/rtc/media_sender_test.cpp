// The connection's media sender, used from several threads at once as the streaming thread,
// the RTCP timers and the NACK responder use it: every datagram it hands down unprotects to
// exactly the pieces it was given, and nothing is sent before the keys or after stop().
#include "rtc/transport/media_sender.h"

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

// Bursts: the datagrams of a thread's open MediaBurst leave together, in order, with one call
// down per flush, the arena never holding more than a burst's worth.
class MediaBurstTest : public MediaSenderTest {
 protected:
  // Records each call down; refuses the datagrams past `accept` in every call.
  MediaSender::BurstDown collectBursts(std::size_t accept = ~std::size_t{0}) {
    return [this, accept](std::span<const std::span<const std::byte>> burst) -> std::size_t {
      std::lock_guard lock(mu);
      calls.push_back(burst.size());
      for (const auto& d : burst)
        datagrams.emplace_back(d.begin(), d.end());
      return std::min(accept, burst.size());
    };
  }
  std::shared_ptr<MediaSender> started(std::size_t accept = ~std::size_t{0}) {
    auto sender = std::make_shared<MediaSender>();
    sender->useBurstDown(collectBursts(accept));
    sender->start(ours, collect());
    return sender;
  }
  // Packet i: sequence number i, a body of i % 1000 + 200 bytes of the value i.
  Status sendPacket(MediaSender& sender, int i) {
    auto h = header(7, static_cast<std::uint16_t>(i));
    std::vector<std::byte> body(static_cast<std::size_t>(i % 1000 + 200), std::byte(i));
    const std::array<std::span<const std::byte>, 2> pieces{std::span<const std::byte>(h),
                                                           std::span<const std::byte>(body)};
    return sender.send(pieces, false);
  }
  // Every datagram unprotects to its packet, in the order sent.
  void expectInOrder(int count) {
    ASSERT_EQ(datagrams.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      auto& d = datagrams[static_cast<std::size_t>(i)];
      auto n = peer->unprotectRtp(d);
      ASSERT_TRUE(n.ok()) << i;
      ASSERT_EQ(*n, 12u + static_cast<std::size_t>(i % 1000 + 200)) << i;
      EXPECT_EQ((std::to_integer<int>(d[2]) << 8) | std::to_integer<int>(d[3]), i);
      for (std::size_t k = 12; k < *n; ++k)
        ASSERT_EQ(d[k], std::byte(i)) << "packet " << i << " byte " << k;
    }
  }
  std::vector<std::size_t> calls;
};

TEST_P(MediaBurstTest, HeldUntilTheBurstEndsThenOneCallInOrder) {
  auto sender = started();
  {
    MediaBurst burst;
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(sendPacket(*sender, i).ok());
    {
      MediaBurst inner;  // nested: its end sends nothing
    }
    EXPECT_TRUE(datagrams.empty()) << "held while the burst is open";
    EXPECT_EQ(sender->sentPackets(), 0u);
  }
  EXPECT_EQ(calls, std::vector<std::size_t>{20});
  expectInOrder(20);
  EXPECT_EQ(sender->sentPackets(), 20u);
  EXPECT_EQ(sender->downCalls(), 1u);
}

TEST_P(MediaBurstTest, FlushesWhenAskedAndWhenTheArenaIsFull) {
  struct Case {
    int packets;
    int flushAfter;  // MediaBurst::flush() after this many (0: never)
    std::vector<std::size_t> calls;
  } cases[] = {
      {10, 4, {4, 6}},
      {static_cast<int>(MediaSender::kBurstPackets) + 6, 0, {MediaSender::kBurstPackets, 6}},
      // 130 packets of 200..329 bytes plus the tag: the packet count fills a burst first.
      {130, 0, {64, 64, 2}},
  };
  for (const auto& c : cases) {
    SetUp();
    datagrams.clear();
    calls.clear();
    auto sender = started();
    {
      MediaBurst burst;
      for (int i = 0; i < c.packets; ++i) {
        ASSERT_TRUE(sendPacket(*sender, i).ok());
        if (i + 1 == c.flushAfter) MediaBurst::flush();
      }
    }
    EXPECT_EQ(calls, c.calls) << c.packets;
    expectInOrder(c.packets);
  }
  // Large packets fill the bytes first: 30 packets of 5000 bytes.
  SetUp();
  datagrams.clear();
  calls.clear();
  auto sender = started();
  {
    MediaBurst burst;
    const std::vector<std::byte> body(5000, std::byte{1});
    for (int i = 0; i < 30; ++i) {
      auto h = header(7, static_cast<std::uint16_t>(i));
      const std::array<std::span<const std::byte>, 2> pieces{std::span<const std::byte>(h),
                                                             std::span<const std::byte>(body)};
      ASSERT_TRUE(sender->send(pieces, false).ok());
    }
  }
  ASSERT_GE(calls.size(), 2u);
  std::size_t total = 0;
  for (std::size_t n : calls) {
    EXPECT_LE(n * 5012, MediaSender::kBurstBytes);
    total += n;
  }
  EXPECT_EQ(total, 30u);
}

TEST_P(MediaBurstTest, RefusedDatagramsAreCountedNotReturned) {
  auto sender = started(3);  // the socket takes 3 of each call
  {
    MediaBurst burst;
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(sendPacket(*sender, i).ok()) << "a refused datagram is a lost packet";
  }
  EXPECT_EQ(sender->sentPackets(), 3u);
  EXPECT_EQ(sender->failedPackets(), 7u);
}

TEST_P(MediaBurstTest, OnlyTheThreadThatOpenedTheBurstIsHeld) {
  auto sender = started();
  MediaSender unshared;  // not owned by a shared_ptr: nothing could keep it for a flush
  unshared.start(ours, collect());
  {
    MediaBurst burst;
    ASSERT_TRUE(sendPacket(*sender, 0).ok());
    std::thread([&] { ASSERT_TRUE(sendPacket(*sender, 1).ok()); }).join();
    EXPECT_EQ(calls, std::vector<std::size_t>{1}) << "the other thread's packet left at once";
    ASSERT_TRUE(sendPacket(unshared, 2).ok());
    EXPECT_EQ(datagrams.size(), 2u) << "an unshared sender sends at once";
  }
  EXPECT_EQ(calls, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(datagrams.size(), 3u);
}

TEST_P(MediaBurstTest, StopLosesWhatWaitsAndTheBurstOutlivesTheSender) {
  std::weak_ptr<MediaSender> weak;
  {
    MediaBurst burst;
    auto sender = started();
    weak = sender;
    ASSERT_TRUE(sendPacket(*sender, 0).ok());
    ASSERT_TRUE(sendPacket(*sender, 1).ok());
    sender->stop();
    EXPECT_EQ(sender->failedPackets(), 2u);
    EXPECT_FALSE(sendPacket(*sender, 2).ok());
    sender.reset();
    EXPECT_FALSE(weak.expired()) << "held by the open burst";
  }
  EXPECT_TRUE(weak.expired()) << "released by the burst's end";
  EXPECT_TRUE(datagrams.empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, MediaBurstTest,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm,
                                           SrtpProfile::Aes128CmSha1_80));

INSTANTIATE_TEST_SUITE_P(Profiles, MediaSenderTest,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm,
                                           SrtpProfile::Aes128CmSha1_80));

}  // namespace
}  // namespace kelto::rtc
