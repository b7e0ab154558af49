// The portable datagram bursts that macOS builds (udp_batch_posix.cpp: one sendmsg per
// datagram), over real loopback UDP: the receiver gets the datagrams whole and in order, and
// segmentation is reported off.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <vector>

#include "rtc/transport/udp_batch.h"
#include "tests/rtc/udp_full_buffer.h"
#include "tests/rtc/udp_loopback.h"

namespace kelto::rtc {
namespace {

class UdpBatchPosixTest : public UdpLoopback {
 protected:
  // The views only borrow the bytes of packets, so packets must stay unchanged until the call
  // returns. The flag goes in by reference, which lets a test read what sendDatagrams left in it.
  std::size_t send(const std::vector<std::vector<std::byte>>& packets, bool& segmentation) {
    std::vector<std::span<const std::byte>> views(packets.begin(), packets.end());
    return sendDatagrams(tx.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to, views,
                         segmentation);
  }

  // The next datagram, or none within two seconds.
  std::vector<std::byte> receive() {
    pollfd p{rx.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return {};
    // Larger than the 65507 bytes an IPv4 UDP datagram can carry, so recv cannot cut one short and
    // hide a wrong size.
    std::vector<std::byte> buf(70000);
    const ssize_t n = ::recv(rx.get(), buf.data(), buf.size(), 0);
    // A failed recv gives the same empty vector as a timeout or an empty datagram.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

  // Looks only at what is queued now, without waiting, so it belongs after the expected datagrams
  // were taken.
  bool nothingMore() {
    pollfd p{rx.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

TEST_F(UdpBatchPosixTest, DatagramsArriveWholeAndInOrderAndSegmentationIsOff) {
  std::vector<std::vector<std::byte>> packets;
  // Sizes run 1200, 41, 42, 1200, 44 and so on. With fewer than 256 datagrams each fill byte is
  // unique, so a swap shows.
  for (std::size_t i = 0; i < 150; ++i)
    packets.emplace_back(i % 3 == 0 ? 1200 : 40 + i, std::byte(i));
  // Starts as true so that the false checked below must come from the call.
  bool segmentation = true;
  EXPECT_EQ(send(packets, segmentation), packets.size());
  EXPECT_FALSE(segmentation);
  for (std::size_t i = 0; i < packets.size(); ++i)
    ASSERT_EQ(receive(), packets[i]) << "datagram " << i;
  EXPECT_TRUE(nothingMore());
}

TEST_F(UdpBatchPosixTest, ARefusedDatagramIsSkipped) {
  const std::vector<std::vector<std::byte>> packets = {std::vector<std::byte>(1200, std::byte(1)),
                                                       std::vector<std::byte>(70000),
                                                       std::vector<std::byte>(1200, std::byte(3))};
  bool segmentation = false;
  // The count covers the two datagrams that went out, not the position reached in the list.
  EXPECT_EQ(send(packets, segmentation), 2u);
  EXPECT_EQ(receive(), packets[0]);
  EXPECT_EQ(receive(), packets[2]);
  EXPECT_TRUE(nothingMore());
}

TEST(UdpBatchPosixFullBuffer, AFullSocketBufferIsWaitedForNotDropped) {
  testing::expectAFullBufferIsWaitedFor();
}

TEST(UdpBatchPosixFullBuffer, WithNobodyReadingTheRestIsGivenUpAfterTheWait) {
  testing::expectAFullBufferIsWaitedForOnlyItsBound();
}

}  // namespace
}  // namespace kelto::rtc
