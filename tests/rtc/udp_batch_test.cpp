// Batched sends over real loopback UDP: whatever the grouping into system calls and segmented
// runs, the receiver gets the same datagrams, whole and in order.
#include "rtc/transport/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/rtc/udp_full_buffer.h"
#include "tests/rtc/udp_loopback.h"

namespace kelto::rtc {
namespace {

class UdpBatchTest : public UdpLoopback {
 protected:
  // Sends datagrams of the given sizes, each filled with its index, and checks that each
  // arrives as it was sent, in order, with nothing else.
  void expectDelivered(const std::vector<std::size_t>& sizes, bool& segmentation) {
    std::vector<std::vector<std::byte>> packets;
    std::vector<std::span<const std::byte>> views;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      packets.emplace_back(sizes[i], std::byte(i));
    for (const auto& p : packets)
      views.emplace_back(p);
    EXPECT_EQ(sendDatagrams(tx.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to, views,
                            segmentation),
              sizes.size());
    std::vector<std::byte> buf(70000);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      pollfd p{rx.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1) << "datagram " << i << " never arrived";
      const ssize_t n = ::recv(rx.get(), buf.data(), buf.size(), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(sizes[i])) << "datagram " << i;
      EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + n), packets[i]) << i;
    }
    pollfd p{rx.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "more datagrams than were sent";
  }
};

// Sizes that exercise the grouping: equal runs with a shorter last, a longer datagram that ends
// a run, empty datagrams, more than one call's worth, and runs cut at the size of one IPv4 UDP
// payload.
std::vector<std::size_t> repeat(std::size_t size, std::size_t count) {
  return std::vector<std::size_t>(count, size);
}
std::vector<std::size_t> concat(std::vector<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(UdpBatchTest, DatagramsArriveWholeAndInOrder) {
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {"one", {1200}},
      {"a frame: full packets and a shorter last", concat({repeat(1200, 30), {431}})},
      {"a longer one ends a run", {1000, 1000, 1200, 1200, 90, 1200}},
      {"a shorter one ends a run", {1200, 500, 500, 500}},
      {"empty datagrams", {0, 1200, 1200, 0, 0, 40}},
      {"more than one call", concat({repeat(1200, 150), {7}})},
      {"runs cut under the UDP payload limit", repeat(9000, 20)},
      {"all sizes differ", {100, 101, 102, 103, 104}},
  };
  for (const bool segment : {true, false}) {
    for (const auto& [name, sizes] : cases) {
      SCOPED_TRACE(name + (segment ? ", segmented" : ", one message per datagram"));
      bool segmentation = segment;
      expectDelivered(sizes, segmentation);
      EXPECT_EQ(segmentation, segment) << "the socket segments";
    }
  }
}

// A socket that cannot segment (here one sending without UDP checksums, which the kernel does
// not segment) turns segmentation off and loses nothing.
TEST_F(UdpBatchTest, ASocketThatCannotSegmentTurnsItOff) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(tx.get(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  bool segmentation = true;
  expectDelivered(concat({{300, 301}, repeat(1200, 20), {99}, repeat(1200, 70)}), segmentation);
  EXPECT_FALSE(segmentation);
  expectDelivered(repeat(1200, 10), segmentation);
}

// A datagram the kernel refuses (too large for UDP) is skipped; the others still go.
TEST_F(UdpBatchTest, ARefusedDatagramIsSkipped) {
  std::vector<std::vector<std::byte>> packets = {
      std::vector<std::byte>(1200), std::vector<std::byte>(70000), std::vector<std::byte>(1200)};
  std::vector<std::span<const std::byte>> views(packets.begin(), packets.end());
  for (const bool segment : {true, false}) {
    bool segmentation = segment;
    EXPECT_EQ(sendDatagrams(tx.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to, views,
                            segmentation),
              2u);
    std::vector<std::byte> buf(2000);
    for (int i = 0; i < 2; ++i) {
      pollfd p{rx.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1);
      EXPECT_EQ(::recv(rx.get(), buf.data(), buf.size(), 0), 1200);
    }
  }
}

TEST(UdpBatchFullBuffer, AFullSocketBufferIsWaitedForNotDropped) {
  testing::expectAFullBufferIsWaitedFor();
}

TEST(UdpBatchFullBuffer, WithNobodyReadingTheRestIsGivenUpAfterTheWait) {
  testing::expectAFullBufferIsWaitedForOnlyItsBound();
}

}  // namespace
}  // namespace kelto::rtc
