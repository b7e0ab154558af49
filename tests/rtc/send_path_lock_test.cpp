// No lock of the media sender is held while a datagram goes down: a socket that takes nothing
// for a while (a full buffer) holds the thread that sends into it, and no other. RTCP from
// another thread is protected and sent meanwhile, and the network thread's calls (keys, the
// way down, counters) return; only stop() waits, for the call in progress.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "rtc/transport/media_sender.h"

namespace kelto::rtc {
namespace {

TEST(SendPathLocks, AWayDownThatHoldsItsThreadHoldsNoOther) {
  std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(SrtpProfile::AeadAes128Gcm));
  std::iota(material.begin(), material.end(), std::uint8_t{5});
  auto keys = SrtpSession::create(SrtpProfile::AeadAes128Gcm, material, true);
  ASSERT_TRUE(keys.ok());
  std::shared_ptr<SrtpSession> session = std::move(*keys);

  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;   // the runner's burst is inside the way down
  bool released = false;  // the socket takes datagrams again
  std::size_t singles = 0;
  auto sender = std::make_shared<MediaSender>();
  sender->useBurstDown([&](std::span<const std::span<const std::byte>> burst) -> std::size_t {
    std::unique_lock lock(mu);
    if (burst.size() > 1) {
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    } else {
      ++singles;
    }
    return burst.size();
  });
  sender->start(session, [](std::span<const std::byte>) -> Status { return {}; });

  const std::array<std::byte, 112> rtp = [] {
    std::array<std::byte, 112> p{};
    p[0] = std::byte{0x80};
    p[1] = std::byte{96};
    return p;
  }();
  std::jthread runner([&] {
    MediaBurst burst;
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(sender->send(rtp, false).ok());
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  // While the runner is held: a sender report from the media thread goes down, and the network
  // thread's calls return.
  std::array<std::byte, 28> report{};
  report[0] = std::byte{0x80};
  report[1] = std::byte{200};
  report[3] = std::byte{6};
  EXPECT_TRUE(sender->send(report, true).ok());
  sender->start(session, [](std::span<const std::byte>) -> Status { return {}; });
  EXPECT_EQ(sender->sentPackets(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(singles, 1u);
    released = true;
  }
  cv.notify_all();
  runner.join();
  EXPECT_EQ(sender->sentPackets(), 6u);
  EXPECT_EQ(sender->downCalls(), 2u);
  sender->stop();
}

}  // namespace
}  // namespace kelto::rtc
