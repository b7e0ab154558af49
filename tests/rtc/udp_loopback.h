// Two UDP sockets on loopback: `tx` sends to `to`, the address `rx` is bound to (with room for
// long bursts in its receive buffer).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "base/socket.h"

namespace kelto::rtc {

class UdpLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = openSocket(AF_INET, SOCK_DGRAM, SocketMode::kBlocking);
    auto t = openSocket(AF_INET, SOCK_DGRAM, SocketMode::kBlocking);
    ASSERT_TRUE(r.ok() && t.ok());
    rx = std::move(*r);
    tx = std::move(*t);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&to), len), 0);
    ASSERT_EQ(::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&to), &len), 0);
    const int buffer = 4 << 20;
    ASSERT_EQ(::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  }

  UniqueFd rx;
  UniqueFd tx;
  sockaddr_in to{};
};

}  // namespace kelto::rtc
