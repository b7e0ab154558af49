// The TURN-over-TLS proxy's relays, on loopback only: a relay ends with its connection, and its
// slot comes back for the agent's next connection; failures are told to the log, a stop is not a
// failure.
#include "rtc/transport/tls_turn_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/net/test_pki.h"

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

// A TLS "TURN server" for one connection, with a certificate for "localhost" issued by the
// authority SSL_CERT_FILE names: it echoes what it reads until the proxy closes, or, when
// `closeAfter` is set, shuts TLS down (close_notify) once it has echoed that many bytes.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(std::size_t closeAfter = 0)
      : ctx_(net::test::TestPki::serverContext(net::test::TestPki::instance().trustedServer())),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()),
        thread_([this, closeAfter] { serve(closeAfter); }) {}
  std::uint16_t port() const { return port_; }
  // Waits for the connection to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~TlsEchoServer() {
    // A connection that never came: one of ours takes the accept out of its wait.
    boost::system::error_code ec;
    if (thread_.joinable()) {
      boost::asio::ip::tcp::socket(io_).connect({boost::asio::ip::make_address("127.0.0.1"), port_},
                                                ec);
    }
    join();
  }

 private:
  void serve(std::size_t closeAfter) {
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(io_, ctx_);
    acceptor_.accept(tls.next_layer(), ec);
    if (!ec) tls.handshake(boost::asio::ssl::stream_base::server, ec);
    std::array<char, 16384> buf{};
    std::size_t echoed = 0;
    while (!ec && (closeAfter == 0 || echoed < closeAfter)) {
      const std::size_t n = tls.read_some(boost::asio::buffer(buf), ec);
      if (!ec) boost::asio::write(tls, boost::asio::buffer(buf.data(), n), ec);
      echoed += n;
    }
    if (!ec) tls.shutdown(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::thread thread_;
};

// Writes `data` to the agent's connection on a thread of its own while the caller reads.
std::thread writeAll(int fd, const std::string& data) {
  return std::thread([fd, &data] {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  });
}

// Reads until `want` bytes or the end of the connection; what came.
std::string readUpTo(int fd, std::size_t want) {
  std::string got;
  char buf[8192];
  while (got.size() < want && readable(fd)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// More than one read of the relay, in bytes no two chunks share.
std::string payload() {
  std::string data(5 * 16384 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return data;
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

TEST(TlsTurnProxy, RelaysBothWaysUntilEitherSideCloses) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string data = payload();
  struct Case {
    const char* what;
    std::size_t serverCloseAfter;  // 0: the agent closes
  };
  for (const Case c : {Case{"the agent closes", 0}, Case{"the server closes", data.size()}}) {
    SCOPED_TRACE(c.what);
    TlsEchoServer server(c.serverCloseAfter);
    LogLines log;
    auto proxy = TlsTurnProxy::start({"localhost", "127.0.0.1", server.port()}, log.fn());
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;
    UniqueFd agent = connectTo((*proxy)->port());
    ASSERT_TRUE(agent.valid());
    std::thread writer = writeAll(agent.get(), data);
    const std::string echoed = readUpTo(agent.get(), data.size());
    writer.join();
    EXPECT_TRUE(echoed == data) << "echoed " << echoed.size() << " of " << data.size();
    if (c.serverCloseAfter != 0) {
      // The server's close_notify ends the relay, and the agent's connection with it.
      char b = 0;
      ASSERT_TRUE(readable(agent.get()));
      EXPECT_EQ(::recv(agent.get(), &b, 1, 0), 0);
    } else {
      agent.reset();
    }
    // The relay has ended by itself (the server saw its connection end before the proxy
    // stops), and an end by either side is no failure.
    server.join();
    proxy->reset();
    EXPECT_EQ(log.taken(), std::vector<std::string>{});
  }
}
