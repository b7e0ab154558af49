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

// A datagram socket pair whose sending end has a small buffer, and 120 datagrams of sizes all
// different (so that no run is segmented: each datagram is one message), far more than it holds.
struct FullBufferRig {
  UniqueFd tx, rx;
  std::vector<std::vector<std::byte>> packets;
  std::vector<std::span<const std::byte>> views;

  FullBufferRig() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    tx = UniqueFd(sv[0]);
    rx = UniqueFd(sv[1]);
    const int small = 4096;
    EXPECT_EQ(::setsockopt(tx.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    for (std::size_t i = 0; i < 120; ++i)
      packets.emplace_back(200 + i, std::byte(i));
    views.assign(packets.begin(), packets.end());
  }
};

inline void expectAFullBufferIsWaitedFor() {
  FullBufferRig rig;
  ASSERT_TRUE(rig.tx.valid());
  std::vector<std::vector<std::byte>> received;
  std::thread reader([&] {
    // Away for a while first, as a receiver that did not get the CPU.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::byte> buf(2000);
    while (received.size() < rig.packets.size()) {
      pollfd p{rig.rx.get(), POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      const ssize_t n = ::recv(rig.rx.get(), buf.data(), buf.size(), 0);
      if (n < 0) return;
      received.emplace_back(buf.begin(), buf.begin() + n);
    }
  });
  bool segmentation = false;
  const std::size_t took =
      sendDatagrams(rig.tx.get(), nullptr, 0, rig.views, segmentation, std::chrono::seconds(10));
  reader.join();
  EXPECT_EQ(took, rig.packets.size()) << "datagrams lost to a full buffer";
  ASSERT_EQ(received.size(), rig.packets.size());
  for (std::size_t i = 0; i < rig.packets.size(); ++i)
    EXPECT_EQ(received[i], rig.packets[i]) << "datagram " << i;
}

// Nobody reads: the call takes what fits, waits its bound for the rest, and returns.
inline void expectAFullBufferIsWaitedForOnlyItsBound() {
  FullBufferRig rig;
  ASSERT_TRUE(rig.tx.valid());
  bool segmentation = false;
  const std::size_t took = sendDatagrams(rig.tx.get(), nullptr, 0, rig.views, segmentation);
  EXPECT_GT(took, 0u) << "what fits is taken";
  EXPECT_LT(took, rig.packets.size()) << "the rest is given up once the wait is over";
}

}  // namespace kelto::rtc::testing
