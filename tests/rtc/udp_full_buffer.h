// A socket whose buffer fills while the receiver is away for a moment: sendDatagrams (whichever
// system's file the test links) waits for room and delivers every datagram, in order; with no
// receiver at all it gives up once its wait is over. A local datagram socket pair stands in for
// the busy machine's UDP socket: its datagrams stay charged to the sender until the receiver
// reads them, so a small send buffer fills for certain. The wait the call is given is long
// while a receiver drains, so that a loaded machine's scheduling of the receiver cannot make
// the test fail; the product's own 20 ms is the bound the second case shows.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "rtc/transport/udp_batch.h"

namespace kelto::rtc::testing {

inline void expectAFullBufferIsWaitedFor() {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  UniqueFd tx(sv[0]);
  UniqueFd rx(sv[1]);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(tx.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Sizes all different, so that no run is segmented: each datagram is one message.
  std::vector<std::vector<std::byte>> packets;
  for (std::size_t i = 0; i < 120; ++i)
    packets.emplace_back(200 + i, std::byte(i));
  std::vector<std::span<const std::byte>> views(packets.begin(), packets.end());

  std::vector<std::vector<std::byte>> received;
  std::thread reader([&] {
    // Away for a while first, as a receiver that did not get the CPU.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::byte> buf(2000);
    while (received.size() < packets.size()) {
      pollfd p{rx.get(), POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      const ssize_t n = ::recv(rx.get(), buf.data(), buf.size(), 0);
      if (n < 0) return;
      received.emplace_back(buf.begin(), buf.begin() + n);
    }
  });
  bool segmentation = false;
  const std::size_t took =
      sendDatagrams(tx.get(), nullptr, 0, views, segmentation, std::chrono::seconds(10));
  reader.join();
  EXPECT_EQ(took, packets.size()) << "datagrams lost to a full buffer";
  ASSERT_EQ(received.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(received[i], packets[i]) << "datagram " << i;
}

// Nobody reads: the call takes what fits, waits its bound for the rest, and returns.
inline void expectAFullBufferIsWaitedForOnlyItsBound() {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  UniqueFd tx(sv[0]);
  UniqueFd rx(sv[1]);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(tx.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<std::vector<std::byte>> packets;
  for (std::size_t i = 0; i < 120; ++i)
    packets.emplace_back(200 + i, std::byte(i));
  std::vector<std::span<const std::byte>> views(packets.begin(), packets.end());
  bool segmentation = false;
  const std::size_t took = sendDatagrams(tx.get(), nullptr, 0, views, segmentation);
  EXPECT_GT(took, 0u) << "what fits is taken";
  EXPECT_LT(took, packets.size()) << "the rest is given up once the wait is over";
}

}  // namespace kelto::rtc::testing
