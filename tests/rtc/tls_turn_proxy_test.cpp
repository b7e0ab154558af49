// The TURN-over-TLS proxy's relays, on loopback only: a relay ends with its connection, and its
// slot comes back for the agent's next connection; failures are told to the log, a stop is not a
// failure.
#include "rtc/tls_turn_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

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

// What the proxy logs, from any of its threads.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  TlsTurnProxy::Log fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A loopback "TURN server" listening on a port the kernel picks.
struct Listener {
  UniqueFd fd = tcpSocket();
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in at = loopback(0);
    socklen_t len = sizeof at;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::listen(fd.get(), 64) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      port = ntohs(at.sin_port);
    }
  }
};

UniqueFd connectTo(std::uint16_t port) {
  UniqueFd fd = tcpSocket();
  sockaddr_in to = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fd.reset();
  return fd;
}

}  // namespace

TEST(TlsTurnProxy, AnEndedConnectionGivesItsSlotBack) {
  // A relay that fails its TLS handshake writes nothing more; a broken pipe must not end the
  // test program all the same (the core ignores SIGPIPE too).
  std::signal(SIGPIPE, SIG_IGN);
  // The "TURN server": it takes each connection of the proxy and closes it, so the proxy's TLS
  // handshake fails and its relay ends.
  Listener server;
  ASSERT_NE(server.port, 0);
  LogLines log;
  auto proxy = TlsTurnProxy::start({"localhost", "127.0.0.1", server.port}, log.fn());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;

  constexpr std::size_t kConnections = 2 * TlsTurnProxy::kMaxRelays + 1;
  for (std::size_t i = 0; i < kConnections; ++i) {
    // The agent's connection.
    UniqueFd agent = connectTo((*proxy)->port());
    ASSERT_TRUE(agent.valid()) << i;
    // It has a slot: the proxy carries it on to the server.
    ASSERT_TRUE(readable(server.fd.get())) << "connection " << i << " got no relay";
    UniqueFd carried(::accept(server.fd.get(), nullptr, nullptr));
    ASSERT_TRUE(carried.valid()) << i;
    carried.reset();
    // The relay ends, and the agent's side with it.
    ASSERT_TRUE(readable(agent.get())) << "connection " << i << " was not ended";
    char c = 0;
    EXPECT_LE(::recv(agent.get(), &c, 1, 0), 0) << i;
  }
  EXPECT_EQ((*proxy)->activeRelays(), 0u);
  // Each failed handshake says so, with the server it was for.
  const auto lines = log.taken();
  ASSERT_EQ(lines.size(), kConnections);
  for (const auto& line : lines) {
    EXPECT_EQ(
        line.rfind("turns localhost:" + std::to_string(server.port) + ": tls handshake failed", 0),
        0u)
        << line;
  }
}

TEST(TlsTurnProxy, AConnectionOverTheLimitIsClosedAndLoggedAndAStopIsNoFailure) {
  // A server that takes the connections and never answers: every relay waits in its handshake.
  Listener server;
  ASSERT_NE(server.port, 0);
  LogLines log;
  auto proxy = TlsTurnProxy::start({"localhost", "127.0.0.1", server.port}, log.fn());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  std::vector<UniqueFd> agents;
  std::vector<UniqueFd> carried;
  for (std::size_t i = 0; i < TlsTurnProxy::kMaxRelays; ++i) {
    agents.push_back(connectTo((*proxy)->port()));
    ASSERT_TRUE(agents.back().valid()) << i;
    ASSERT_TRUE(readable(server.fd.get())) << "connection " << i << " got no relay";
    carried.emplace_back(::accept(server.fd.get(), nullptr, nullptr));
  }
  // One more: closed at once, and logged.
  UniqueFd extra = connectTo((*proxy)->port());
  ASSERT_TRUE(extra.valid());
  ASSERT_TRUE(readable(extra.get())) << "the connection over the limit was not closed";
  char c = 0;
  EXPECT_LE(::recv(extra.get(), &c, 1, 0), 0);
  auto lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("connections are relayed already"), std::string::npos) << lines[0];
  // The relays waiting in their handshakes end with the proxy, and that is not logged.
  proxy->reset();
  EXPECT_EQ(log.taken().size(), 1u);
}
