// The TURN-over-TLS proxy's relays, on loopback only: a relay ends with its connection, and its
// slot comes back for the agent's next connection.
#include "rtc/tls_turn_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>

#include "base/fd.h"

using namespace kelto;
using namespace kelto::rtc;

namespace {

constexpr int kWaitMs = 5000;

UniqueFd tcpSocket() {
  return UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

}  // namespace

TEST(TlsTurnProxy, AnEndedConnectionGivesItsSlotBack) {
  // A relay that fails its TLS handshake writes nothing more; a broken pipe must not end the
  // test program all the same (the core ignores SIGPIPE too).
  std::signal(SIGPIPE, SIG_IGN);
  // The "TURN server": it takes each connection of the proxy and closes it, so the proxy's TLS
  // handshake fails and its relay ends.
  UniqueFd server = tcpSocket();
  ASSERT_TRUE(server.valid());
  sockaddr_in at = loopback(0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(server.get(), 64), 0);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  auto proxy = TlsTurnProxy::start({"localhost", "127.0.0.1", ntohs(at.sin_port)});
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;

  for (std::size_t i = 0; i < 2 * TlsTurnProxy::kMaxRelays + 1; ++i) {
    // The agent's connection.
    UniqueFd agent = tcpSocket();
    sockaddr_in to = loopback((*proxy)->port());
    ASSERT_EQ(::connect(agent.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
    // It has a slot: the proxy carries it on to the server.
    ASSERT_TRUE(readable(server.get())) << "connection " << i << " got no relay";
    UniqueFd carried(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(carried.valid()) << i;
    carried.reset();
    // The relay ends, and the agent's side with it.
    ASSERT_TRUE(readable(agent.get())) << "connection " << i << " was not ended";
    char c = 0;
    EXPECT_LE(::recv(agent.get(), &c, 1, 0), 0) << i;
  }
  EXPECT_EQ((*proxy)->activeRelays(), 0u);
}
