// Requests through an HTTP proxy. The destination "signal.test" exists only inside the test
// proxy, which maps it to loopback: the client never resolves it itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/env.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "test_pki.h"
#include "test_servers.h"

namespace kelto::net {
namespace {

using namespace std::chrono_literals;
using test::TestPki;

const char* kAuthorization = "Basic dXNlcjpwYXNz";  // user:pass

class ProxyTunnel : public ::testing::Test {
 protected:
  void SetUp() override { TestPki::instance(); }
  std::string proxyUrl(const char* credentials = "user:pass@") const {
    return std::string("http://") + credentials + "127.0.0.1:" + std::to_string(proxy_.port());
  }
  ProxyConfig config(const char* credentials = "user:pass@", std::string noProxy = "") const {
    return ProxyConfig{proxyUrl(credentials), proxyUrl(credentials), std::move(noProxy)};
  }
  static std::string at(const char* scheme, std::uint16_t port, const char* path) {
    return std::string(scheme) + "://signal.test:" + std::to_string(port) + path;
  }
  test::TestProxy proxy_{kAuthorization};
};

TEST_F(ProxyTunnel, HttpsPostGoesThroughAConnectTunnel) {
  test::HttpServer server(&TestPki::instance().trustedServer());
  server.reply(200, "{\"ok\":true}");
  HttpClient client(config());
  auto res =
      client.post(Context::root(), at("https", server.port(), "/api/devices/heartbeat"),
                  {{"Content-Type", "application/json"}}, "{\"device_key\":\"k\"}", 5s, 1024);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}");

  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "signal.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].headers["proxy-authorization"], kAuthorization);
  // The body went only through the tunnel, to the server.
  EXPECT_TRUE(seen[0].body.empty());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"device_key\":\"k\"}");
  EXPECT_EQ(reqs[0].headers.count("proxy-authorization"), 0u);
  EXPECT_EQ(server.serverNames(), std::vector<std::string>{"signal.test"});
}

TEST_F(ProxyTunnel, TlsThroughTheTunnelChecksTheDestinationName) {
  test::HttpServer server(&TestPki::instance().otherNameServer());
  HttpClient client(config());
  auto res = client.post(Context::root(), at("https", server.port(), "/"), {}, "{}", 5s, 1024);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message.rfind("tls handshake: ", 0), 0u) << res.error().message;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProxyTunnel, ProxyRefusalsAreProxyConnectErrors) {
  test::HttpServer server(&TestPki::instance().trustedServer());
  struct Case {
    const char* credentials;
    std::string url;
    const char* want;
  } cases[] = {
      {"user:wrong@", at("https", server.port(), "/"), "proxy connect: status 407"},
      {"", at("https", server.port(), "/"), "proxy connect: status 407"},
      {"user:pass@", "https://elsewhere.test/", "proxy connect: status 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClient client(config(c.credentials));
    auto res = client.post(Context::root(), c.url, {}, "{}", 5s, 1024);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.want);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProxyTunnel, PlainHttpGoesToTheProxyWithTheAbsoluteUri) {
  HttpClient client(config());
  auto res = client.post(Context::root(), "http://signal.test:8080/api/v1/sessions?a=1",
                         {{"Accept", "application/json"}}, "{}", 5s, 1024);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "answered by the proxy");
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "http://signal.test:8080/api/v1/sessions?a=1");
  EXPECT_EQ(seen[0].headers["host"], "signal.test:8080");
  EXPECT_EQ(seen[0].headers["proxy-authorization"], kAuthorization);
}

TEST_F(ProxyTunnel, WebSocketsTunnelForBothSchemes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    test::WsEchoServer server(tls ? &TestPki::instance().trustedServer() : nullptr);
    auto conn = dialWebSocket(Context::root(), at(tls ? "wss" : "ws", server.port(), "/ws?token=t"),
                              5s, config());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE((*conn)->writeText(Context::root(), "{\"type\":\"heartbeat\"}", 5s));
    auto got = (*conn)->read(Context::root());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "{\"type\":\"heartbeat\"}");
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/ws?token=t"});
  }
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (auto& r : seen) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.headers["proxy-authorization"], kAuthorization);
  }
}

TEST_F(ProxyTunnel, NoProxyDecidesPerDestination) {
  test::HttpServer server(&TestPki::instance().trustedServer());
  // An exception for another port of the same host does not apply.
  HttpClient client(config("user:pass@", "example.com,signal.test:1"));
  auto res = client.post(Context::root(), at("https", server.port(), "/"), {}, "{}", 5s, 1024);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(proxy_.requests().size(), 1u);

  // Loopback destinations never use the proxy.
  HttpClient loopback(config());
  res = loopback.post(Context::root(), "https://localhost:" + std::to_string(server.port()) + "/",
                      {}, "{}", 5s, 1024);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Deadlines that end the work at every stage in turn: each attempt either succeeds or names the
// stage it reached, and nothing is left running that could touch freed state.
TEST_F(ProxyTunnel, DeadlinesCanEndEveryStage) {
  test::WsEchoServer wsServer(&TestPki::instance().trustedServer());
  test::HttpServer httpServer(&TestPki::instance().trustedServer());
  const std::vector<std::string> stages = {
      "resolve: timed out",       "proxy connect: timed out",
      "tls handshake: timed out", "websocket handshake: timed out",
      "write: timed out",         "read: timed out"};
  const auto known = [&](const std::string& message) {
    return std::find(stages.begin(), stages.end(), message) != stages.end();
  };
  HttpClient client(config());
  for (auto limit = 0ms; limit <= 20ms; limit += 1ms) {
    SCOPED_TRACE(limit.count());
    auto conn = dialWebSocket(Context::root(), at("wss", wsServer.port(), "/ws"), limit, config());
    if (!conn) {
      EXPECT_TRUE(known(conn.error().message)) << conn.error().message;
    }
    auto res =
        client.post(Context::root(), at("https", httpServer.port(), "/"), {}, "{}", limit, 64);
    if (!res) {
      EXPECT_TRUE(known(res.error().message)) << res.error().message;
    }
  }
  // With time enough, the same requests succeed.
  EXPECT_TRUE(dialWebSocket(Context::root(), at("wss", wsServer.port(), "/ws"), 5s, config()));
  EXPECT_TRUE(client.post(Context::root(), at("https", httpServer.port(), "/"), {}, "{}", 5s, 64));
}

class ProxyFromEnvironment : public ProxyTunnel {
 protected:
  void TearDown() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(ProxyFromEnvironment, DefaultClientsReadTheVariables) {
  test::HttpServer server(&TestPki::instance().trustedServer());
  test::WsEchoServer wsServer(&TestPki::instance().trustedServer());
  setEnv("https_proxy", proxyUrl());
  setEnv("NO_PROXY", "other.example");
  {
    HttpClient client;
    auto res = client.post(Context::root(), at("https", server.port(), "/"), {}, "{}", 5s, 64);
    ASSERT_TRUE(res) << res.error().message;
  }
  auto conn = dialWebSocket(Context::root(), at("wss", wsServer.port(), "/ws"), 5s);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(proxy_.requests().size(), 2u);

  // Listing the destination in NO_PROXY turns the proxy off for it (checked without
  // connecting: a direct connection would have to resolve the name).
  setEnv("NO_PROXY", "other.example, .TEST");
  auto choice = ProxyConfig::fromEnvironment().proxyFor(
      *parseEndpoint(at("wss", wsServer.port(), "/ws"), "wss"));
  ASSERT_TRUE(choice);
  EXPECT_FALSE(choice->has_value());
}

}  // namespace
}  // namespace kelto::net
