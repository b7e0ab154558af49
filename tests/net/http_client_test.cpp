#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "test_pki.h"
#include "test_servers.h"

namespace kelto::net {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::TestPki;

const ProxyConfig kNoProxy{"", "", ""};

// With position 0, rfind can match only at the start, so the rest of the string is not searched.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Runs every case over plain http and over https with a trusted certificate.
class HttpPost : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { TestPki::instance(); }
  bool tls() const { return GetParam(); }
  std::unique_ptr<HttpServer> server() {
    // A null certificate selects the plain server, in step with the scheme that url picks.
    return std::make_unique<HttpServer>(tls() ? &TestPki::instance().trustedServer() : nullptr);
  }
  std::string url(const HttpServer& s, const char* path) const {
    return std::string(tls() ? "https" : "http") + "://localhost:" + std::to_string(s.port()) +
           path;
  }
};

TEST_P(HttpPost, SendsHeadersAndBodyAndReturnsTheReply) {
  auto srv = server();
  srv->reply(201, "{\"code\":\"123\"}");
  HttpClient client(kNoProxy);
  auto res = client.post(Context::root(), url(*srv, "/api/v1/sessions?x=1"),
                         {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                         "{\"client_name\":\"x\"}", 5s, 64 * 1024);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"code\":\"123\"}");
  EXPECT_FALSE(res->truncated);

  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/sessions?x=1");
  EXPECT_EQ(reqs[0].body, "{\"client_name\":\"x\"}");
  // Looked up in lower case although the client was given "Content-Type".
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  // The body {"client_name":"x"} is 19 bytes long: 13 for the quoted name, 3 for the quoted value,
  // and 3 for the braces and colon.
  EXPECT_EQ(reqs[0].headers["content-length"], "19");
  EXPECT_EQ(reqs[0].headers["host"], "localhost:" + std::to_string(srv->port()));
  // The name sent in the TLS handshake: exactly one localhost over https, and an empty list over
  // plain http, which has no handshake.
  const std::vector<std::string> wantNames =
      tls() ? std::vector<std::string>{"localhost"} : std::vector<std::string>{};
  EXPECT_EQ(srv->serverNames(), wantNames);
}

TEST_P(HttpPost, ErrorStatusesAreReplies) {
  auto srv = server();
  srv->reply(503, "busy");
  auto res = httpPost(Context::root(), url(*srv, "/"), {}, "", 5s, 1024);
  // A 503 is still a complete reply, so the result holds a value; errors are for requests that got
  // no usable reply.
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy");
}

TEST_P(HttpPost, BodyIsCutAtTheLimit) {
  auto srv = server();
  const std::string body(200000, 'x');
  srv->reply(200, body);
  HttpClient client(kNoProxy);
  // The cases sit on both sides of the 200000-byte body. A limit of 199999 loses one byte and sets
  // truncated; a limit of exactly 200000 returns the whole body with the flag clear. A limit of 0
  // still succeeds, with an empty body marked as truncated.
  struct Case {
    std::size_t limit;
    std::size_t got;
    bool truncated;
  } cases[] = {{0, 0, true},
               {100, 100, true},
               {199999, 199999, true},
               {200000, 200000, false},
               {1 << 20, 200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto res = client.post(Context::root(), url(*srv, "/"), {}, "{}", 5s, c.limit);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body.size(), c.got);
    EXPECT_EQ(res->truncated, c.truncated);
    EXPECT_EQ(res->body, body.substr(0, c.got));
  }
}

TEST_P(HttpPost, DeadlineEndsAnUnansweredRequest) {
  auto srv = server();
  srv->neverAnswer();
  HttpClient client(kNoProxy);
  const auto start = std::chrono::steady_clock::now();
  auto res = client.post(Context::root(), url(*srv, "/"), {}, "{}", 300ms, 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  // The "read" stage shows that connecting and, over https, the handshake had succeeded and the
  // time ran out while waiting for the reply.
  EXPECT_EQ(res.error().message, "read: timed out");
  // The lower bound catches a client that gives up early, the upper one a client that overruns its
  // deadline by far.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_P(HttpPost, CancellationEndsAnUnansweredRequest) {
  auto srv = server();
  srv->neverAnswer();
  HttpClient client(kNoProxy);
  auto ctx = Context::root();
  // Declared after ctx, so it is joined before ctx goes away; the lambda holds ctx by reference.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The post runs on a child context while the parent is cancelled, so this also checks that
  // cancellation passes down. Its own limit is 30 s, so returning within 5 s cannot be the
  // deadline's doing.
  auto res = client.post(ctx.child(), url(*srv, "/"), {}, "{}", 30s, 1024);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // An already cancelled context sends nothing.
  res = client.post(ctx, url(*srv, "/"), {}, "{}", 30s, 1024);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), kCanceled);
  // The one request comes from the first post, which had reached the server before it was
  // cancelled; the second must not add another.
  EXPECT_EQ(srv->requests().size(), 1u);
}

TEST_P(HttpPost, ManyRequestsFromSeveralThreads) {
  auto srv = server();
  srv->reply(200, "ok");
  // One client is shared by the four threads, so this exercises concurrent calls to post on the
  // same object.
  HttpClient client(kNoProxy);
  std::atomic<int> good{0};
  {
    // Leaving the inner block joins the threads, so the count is final when it is compared with 4
    // times 5.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto res = client.post(Context::root(), url(*srv, "/"), {}, "{}", 5s, 16);
          if (res && res->status == 200 && res->body == "ok") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 20);
}

// Bool() supplies false and true; the lambda turns them into the readable suffixes Plain and Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpPost, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Tls" : "Plain"; });

TEST(HttpPostErrors, StagesAreNamed) {
  TestPki::instance();
  HttpServer trusted(&TestPki::instance().trustedServer());
  HttpServer untrusted(&TestPki::instance().untrustedServer());
  HttpServer otherName(&TestPki::instance().otherNameServer());
  HttpServer plain;
  test::SilentServer silent;
  // A port bound for the whole test but never listened on: connecting is refused, and no other
  // test running beside this one can take the port meanwhile.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t closedPort = ntohs(address.sin_port);
  const auto port = [](auto p) { return std::to_string(p); };
  struct Case {
    std::string url;
    const char* prefix;
    const char* contains;
  } cases[] = {
      // The certificate names localhost and signal.test, not the address.
      {"https://127.0.0.1:" + port(trusted.port()) + "/", "tls handshake: ", "IP address mismatch"},
      {"https://localhost:" + port(otherName.port()) + "/", "tls handshake: ", "hostname mismatch"},
      {"https://localhost:" + port(untrusted.port()) + "/",
       "tls handshake: ", "unable to get local issuer certificate"},
      {"https://localhost:" + port(plain.port()) + "/", "tls handshake: ", ""},
      {"http://127.0.0.1:" + port(closedPort) + "/", "connect: ", "refused"},
      {"https://localhost:" + port(silent.port()) + "/", "tls handshake: timed out", ""},
      {"http://127.0.0.1:" + port(silent.port()) + "/", "read: timed out", ""},
      {"wss://localhost/", "url: unsupported scheme", ""},
      {"http://bad host/", "url: ", ""},
  };
  HttpClient client(kNoProxy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = client.post(Context::root(), c.url, {}, "{}", 500ms, 1024);
    ASSERT_FALSE(res);
    EXPECT_TRUE(startsWith(res.error().message, c.prefix)) << res.error().message;
    EXPECT_NE(res.error().message.find(c.contains), std::string::npos) << res.error().message;
  }
  ::close(held);
  // Neither the failed TLS attempts nor the plain server saw a request.
  EXPECT_TRUE(trusted.requests().empty());
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(otherName.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpPostErrors, HeaderInjectionIsRefused) {
  HttpServer plain;
  // Sent as it stands, the line break inside the value would begin a separate header line,
  // "Injected: 1".
  auto res = httpPost(Context::root(), "http://127.0.0.1:" + std::to_string(plain.port()) + "/",
                      {{"X-Test", "a\r\nInjected: 1"}}, "", 2s, 16);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "request: invalid header");
  // The refusal has to come before anything is sent, so the server must have recorded nothing.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace kelto::net
