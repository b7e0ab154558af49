/*
 * Drives the WebSocket client against in-process servers and checks what it returns on success,
 * time-out, cancellation and close. The parameterised fixture starts an echo server per test,
 * plain or TLS, and dial() connects to it. The other tests start silent, refusing or non-reading
 * servers to hold the client at a chosen stage. TestPki::instance() runs first in each setup, so
 * that the trust variables are in place before a dial. Threads that close or cancel sleep 100 ms
 * first, giving the main thread time to block, and the loose upper time bounds separate a prompt
 * failure from a hang.
 */
#include "net/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "test_pki.h"
#include "test_servers.h"

namespace kelto::net {
namespace {

using namespace std::chrono_literals;
using test::TestPki;
using test::WsEchoServer;

const ProxyConfig kNoProxy{"", "", ""};

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Runs every case over ws:// and over wss:// with a trusted certificate.
class WebSocket : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TestPki::instance();
    server_ =
        std::make_unique<WsEchoServer>(tls() ? &TestPki::instance().trustedServer() : nullptr);
  }
  bool tls() const { return GetParam(); }
  std::string url(const char* path) const {
    return std::string(tls() ? "wss" : "ws") + "://localhost:" + std::to_string(server_->port()) +
           path;
  }
  std::unique_ptr<WsConnection> dial() {
    auto conn = dialWebSocket(Context::root(), url("/ws?token=t"), 5s, kNoProxy);
    // ASSERT cannot be used in a function that returns a value, so a failed dial is reported here
    // and comes back as null for the caller to assert on.
    EXPECT_TRUE(conn) << conn.error().message;
    return conn ? std::move(*conn) : nullptr;
  }
  std::unique_ptr<WsEchoServer> server_;
};

TEST_P(WebSocket, EchoesSmallAndLargeMessages) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  EXPECT_EQ(server_->targets(), std::vector<std::string>{"/ws?token=t"});
  std::string large(5u << 20, 'a');
  // Marks every 4093rd byte with a letter that depends on its offset: 0 gives 'a', 4093 gives 'l',
  // 8186 gives 'w'. The step divides no power-of-two chunk size, so a lost, repeated or swapped
  // piece shows up in the comparison.
  for (std::size_t i = 0; i < large.size(); i += 4093)
    large[i] = static_cast<char>('a' + i % 26);
  // The empty message must come back as a successful read of zero bytes, not as an error or the
  // end of the connection.
  for (const std::string& msg : {std::string("{\"type\":\"heartbeat\"}"), std::string(), large}) {
    ASSERT_TRUE(conn->writeText(Context::root(), msg, 5s));
    auto got = conn->read(Context::root());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, msg);
  }
}

TEST_P(WebSocket, MessagesOverTheReadLimitAreReadErrors) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  conn->setReadLimit(1024);
  // The limit is inclusive: 1024 bytes pass here and 1025 fail below.
  ASSERT_TRUE(conn->writeText(Context::root(), std::string(1024, 'x'), 5s));
  auto atLimit = conn->read(Context::root());
  ASSERT_TRUE(atLimit) << atLimit.error().message;
  EXPECT_EQ(atLimit->size(), 1024u);

  ASSERT_TRUE(conn->writeText(Context::root(), std::string(1025, 'x'), 5s));
  auto over = conn->read(Context::root());
  ASSERT_FALSE(over);
  EXPECT_TRUE(startsWith(over.error().message, "read: ")) << over.error().message;
}

TEST_P(WebSocket, CloseFromAnotherThreadEndsABlockedRead) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  // Declared after conn, so an early return from a failed assertion joins this thread before the
  // connection it uses is destroyed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    conn->close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = conn->read(Context::root());
  ASSERT_FALSE(got);
  EXPECT_TRUE(startsWith(got.error().message, "read: ")) << got.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closer.join();
  // Everything after close fails at once.
  EXPECT_FALSE(conn->writeText(Context::root(), "x", 5s));
  EXPECT_FALSE(conn->read(Context::root()));
}

TEST_P(WebSocket, CancellingTheContextEndsABlockedRead) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto ctx = Context::root();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // The read waits on a child while the parent is cancelled, so cancellation has to pass down to
  // it. The error must be kCanceled itself, not a "read: " failure.
  auto got = conn->read(ctx.child());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCanceled);
}

TEST_P(WebSocket, ReadsAndWritesRunConcurrently) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  constexpr int kCount = 200;
  std::vector<std::string> received;
  // Only this thread touches received until it is joined, so the vector needs no lock. A failed
  // read leaves it short, which the size check catches.
  std::jthread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto got = conn->read(Context::root());
      if (!got) return;
      received.push_back(std::move(*got));
    }
  });
  std::mutex writeMu;  // callers serialise their writes
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // Writer 0 sends the even numbers and writer 1 the odd ones, 100 each.
      for (int i = w; i < kCount; i += 2) {
        std::lock_guard lock(writeMu);
        ASSERT_TRUE(conn->writeText(Context::root(), "m" + std::to_string(i), 5s));
      }
    });
  }
  writers.clear();
  reader.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  // The two writers interleave freely, so order is not checked. Both lists are sorted as text,
  // where "m10" comes before "m2".
  std::sort(received.begin(), received.end());
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i)
    want.push_back("m" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(received, want);
}

// Descriptors of this process connected to `port` on loopback, with their close-on-exec flag.
std::vector<std::pair<int, bool>> socketsTo(std::uint16_t port) {
  std::vector<std::pair<int, bool>> out;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Fails for unused numbers, plain files and listening sockets, which are skipped. The server's
    // accepted socket has the client's port as its peer, so only the client's end matches.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Other address families yield 0, which no listening port equals.
    const std::uint16_t peerPort =
        peer.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port)
        : peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                     : 0;
    if (peerPort == port) out.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST_P(WebSocket, TheConnectionIsCloseOnExec) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  const auto sockets = socketsTo(server_->port());
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(sockets[0].second) << "descriptor " << sockets[0].first;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocket, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Tls" : "Plain"; });

TEST(WebSocketDial, FailuresNameTheirStage) {
  TestPki::instance();
  test::SilentServer silent;
  test::HttpServer refusing;
  refusing.reply(403, "forbidden");
  // This server has the right name but the wrong issuer, and otherName the right issuer but the
  // wrong name, so each check is tested alone.
  WsEchoServer untrusted(&TestPki::instance().untrustedServer());
  WsEchoServer otherName(&TestPki::instance().otherNameServer());
  const auto port = [](auto p) { return std::to_string(p); };
  struct Case {
    std::string url;
    const char* prefix;
  } cases[] = {
      {"ws://127.0.0.1:" + port(silent.port()) + "/", "websocket handshake: timed out"},
      {"wss://localhost:" + port(silent.port()) + "/", "tls handshake: timed out"},
      {"ws://127.0.0.1:" + port(refusing.port()) + "/", "websocket handshake: status 403"},
      {"wss://localhost:" + port(untrusted.port()) + "/", "tls handshake: certificate verify"},
      {"wss://localhost:" + port(otherName.port()) + "/", "tls handshake: certificate verify"},
      {"https://localhost/", "url: unsupported scheme"},
      {"ws://", "url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    auto conn = dialWebSocket(Context::root(), c.url, 400ms, kNoProxy);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(startsWith(conn.error().message, c.prefix)) << conn.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // A rejected certificate must stop the dial before the upgrade request is sent, so neither
  // server may have seen a target.
  EXPECT_TRUE(untrusted.targets().empty());
  EXPECT_TRUE(otherName.targets().empty());
}

TEST(WebSocketWrite, DeadlineClosesAConnectionThatStopsReading) {
  TestPki::instance();
  WsEchoServer deaf(nullptr, false);
  auto conn =
      dialWebSocket(Context::root(), "ws://127.0.0.1:" + std::to_string(deaf.port()), 5s, kNoProxy);
  ASSERT_TRUE(conn) << conn.error().message;
  // Far more than the socket buffers hold, so the write must wait for the peer.
  const std::string big(32u << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  auto written = (*conn)->writeText(Context::root(), big, 300ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "write: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The time-out cut a message off midway, so the connection cannot be used again and must refuse
  // further writes.
  EXPECT_FALSE((*conn)->writeText(Context::root(), "x", 1s));
}

// A peer that answers pings keeps an idle connection open; one that went silent (a half-open
// connection) fails the blocked read within the idle time-out instead of leaving it forever.
TEST(WebSocketIdle, ASilentPeerFailsTheReadAndAnAnsweringOneStays) {
  TestPki::instance();
  constexpr auto kIdle = 300ms;
  WsEchoServer answering;
  // This server never reads, so it never answers a ping although its TCP connection stays open;
  // the answering one replies to pings inside its read loop.
  WsEchoServer deaf(nullptr, false);
  const auto at = [](std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port); };

  auto alive = dialWebSocket(Context::root(), at(answering.port()), 5s, kNoProxy, kIdle);
  auto silent = dialWebSocket(Context::root(), at(deaf.port()), 5s, kNoProxy, kIdle);
  ASSERT_TRUE(alive) << alive.error().message;
  ASSERT_TRUE(silent) << silent.error().message;

  const auto start = std::chrono::steady_clock::now();
  auto lost = (*silent)->read(Context::root());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(startsWith(lost.error().message, "read: ")) << lost.error().message;
  // Counting starts after both dials, when part of the idle time may already have passed, so the
  // floor is half of it, 150 ms, rather than the full 300.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kIdle / 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Several idle time-outs later, with nothing but pings and pongs meanwhile.
  auto ctx = Context::root();
  std::jthread writer([&] {
    // This is 1.2 seconds of silence, four times the idle limit, spent while the read below is
    // blocked.
    std::this_thread::sleep_for(4 * kIdle);
    EXPECT_TRUE((*alive)->writeText(Context::root(), "still here", 5s));
  });
  auto got = (*alive)->read(ctx);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "still here");
}

// Cancels `ctx` once the caller has had time to start its operation.
std::jthread cancelSoon(const Context& ctx) {
  // The lambda works on a copy of ctx, so copies must share their cancellation state. Keep the
  // returned thread: dropping it would join at once and cancel before the operation starts.
  return std::jthread([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
}

// A dial that the server never answers (no TLS or WebSocket handshake) ends when its context is
// cancelled, long before its own deadline.
TEST(WebSocketDial, CancellationStopsADialThatIsNeverAnswered) {
  TestPki::instance();
  test::SilentServer silent;
  constexpr auto kDeadline = 30s;
  // With ws the dial waits for the upgrade reply and with wss for the TLS handshake, so
  // cancellation is tried at both stages.
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto ctx = Context::root();
    auto canceller = cancelSoon(ctx);
    const auto start = std::chrono::steady_clock::now();
    auto conn = dialWebSocket(
        ctx, std::string(scheme) + "://localhost:" + std::to_string(silent.port()) + "/", kDeadline,
        kNoProxy);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), kCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2);
  }
}

// A write stuck on a peer that stopped reading, and a second one queued behind it, both end
// when their context is cancelled, long before their deadline; the connection is closed. Each
// is far more than the socket buffers hold, so whichever goes first waits for the peer and the
// other waits behind it.
TEST(WebSocketWrite, CancellationAbortsWritesToAPeerThatStoppedReading) {
  TestPki::instance();
  WsEchoServer deaf(nullptr, false);
  auto conn =
      dialWebSocket(Context::root(), "ws://127.0.0.1:" + std::to_string(deaf.port()), 5s, kNoProxy);
  ASSERT_TRUE(conn) << conn.error().message;
  constexpr auto kDeadline = 30s;
  const std::string big(32u << 20, 'x');
  auto ctx = Context::root();
  const auto start = std::chrono::steady_clock::now();
  std::jthread other([&] {
    auto written = (*conn)->writeText(ctx, big, kDeadline);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kCanceled);
  });
  auto canceller = cancelSoon(ctx);
  auto written = (*conn)->writeText(ctx, big, kDeadline);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kCanceled);
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2);
  EXPECT_FALSE((*conn)->writeText(Context::root(), "x", 1s));
  // A context cancelled before the call writes nothing.
  EXPECT_EQ((*conn)->writeText(ctx, "x", 1s).error(), kCanceled);
}

}  // namespace
}  // namespace kelto::net
