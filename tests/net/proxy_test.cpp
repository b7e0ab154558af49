#include "net/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace kelto::net {
namespace {

struct BypassCase {
  const char* noProxy;
  const char* host;
  int port;
  bool bypass;
};

TEST(BypassProxy, Table) {
  const BypassCase cases[] = {
      // Loopback is never proxied.
      {"", "localhost", 443, true},
      {"", "LOCALHOST", 443, true},
      {"", "127.0.0.1", 443, true},
      {"", "127.1.2.3", 80, true},
      {"", "::1", 80, true},
      {"", "signal.test", 443, false},
      {"*", "signal.test", 443, true},
      {" * ", "anything.example", 80, true},
      // A name covers itself and its sub-domains.
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "API.EXAMPLE.COM", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"EXAMPLE.com", "example.com", 443, true},
      // A leading dot or "*." covers only the sub-domains.
      {".example.com", "example.com", 443, false},
      {".example.com", "a.b.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"*.example.com", "a.example.com", 443, true},
      // Ports.
      {"example.com:443", "example.com", 443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.0.0.5:80", "10.0.0.5", 80, true},
      {"10.0.0.5:80", "10.0.0.5", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      // Addresses and blocks.
      {"10.0.0.5", "10.0.0.5", 443, true},
      {"10.0.0.5", "10.0.0.6", 443, false},
      {"10.0.0.0/8", "10.20.30.40", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"2001:db8::/32", "2001:db8:1::5", 443, true},
      {"2001:db8::1", "2001:db8::1", 443, true},
      // Lists, blanks and junk.
      {"foo.test, ,example.com", "www.example.com", 443, true},
      {"foo.test,,bar.test", "example.com", 443, false},
      {",,,", "example.com", 443, false},
      {"[", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host);
    EXPECT_EQ(bypassProxy(c.noProxy, c.host, static_cast<std::uint16_t>(c.port)), c.bypass);
  }
}

Endpoint endpoint(const char* url) {
  auto ep = parseEndpoint(url, "http https ws wss");
  EXPECT_TRUE(ep);
  return *ep;
}

TEST(ProxyFor, SchemeSelectsTheVariable) {
  ProxyConfig cfg{"http://plain-proxy:3128", "http://tls-proxy:3129", ""};
  struct Case {
    const char* url;
    const char* proxyHost;
  } cases[] = {{"https://a.example/", "tls-proxy"},
               {"wss://a.example/", "tls-proxy"},
               {"http://a.example/", "plain-proxy"},
               {"ws://a.example/", "plain-proxy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = cfg.proxyFor(endpoint(c.url));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->host, c.proxyHost);
  }
}

TEST(ProxyFor, AddressForms) {
  struct Case {
    const char* proxy;
    const char* error;  // null on success
    const char* host;
    int port;
    const char* authorization;
  } cases[] = {
      {"proxy.example:8080", nullptr, "proxy.example", 8080, ""},
      {"http://Proxy.Example", nullptr, "proxy.example", 80, ""},
      {"http://[::1]:3128", nullptr, "::1", 3128, ""},
      {"http://user:p%40ss@proxy:1", nullptr, "proxy", 1, "Basic dXNlcjpwQHNz"},
      {"http://user@proxy:1", nullptr, "proxy", 1, "Basic dXNlcjo="},
      {"socks5://proxy:1080", "proxy: unsupported proxy scheme", nullptr, 0, nullptr},
      {"https://proxy:443", "proxy: unsupported proxy scheme", nullptr, 0, nullptr},
      {"http://:80", "proxy: invalid proxy address", nullptr, 0, nullptr},
      {"http://proxy:70000", "proxy: invalid proxy address", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    ProxyConfig cfg{"", c.proxy, ""};
    auto p = cfg.proxyFor(endpoint("https://a.example/"));
    if (c.error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message.rfind(c.error, 0), 0u) << p.error().message;
      continue;
    }
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->host, c.host);
    EXPECT_EQ((*p)->port, c.port);
    EXPECT_EQ((*p)->authorization, c.authorization);
  }
}

TEST(ProxyFor, DirectWhenUnsetOrExempt) {
  ProxyConfig none{"", "", ""};
  auto p = none.proxyFor(endpoint("https://a.example/"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_value());

  ProxyConfig exempt{"", "http://proxy:1", "a.example"};
  p = exempt.proxyFor(endpoint("https://a.example/"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_value());

  // An unusable proxy address does not matter for an exempt destination.
  ProxyConfig broken{"", "socks5://proxy:1", "a.example"};
  EXPECT_TRUE(broken.proxyFor(endpoint("https://a.example/")));
}

class ProxyEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(ProxyEnvironment, UpperCaseFirstLowerCaseAccepted) {
  setEnv("https_proxy", "http://lower:1");
  setEnv("http_proxy", "http://plain-lower:2");
  setEnv("no_proxy", "lower.example");
  auto cfg = ProxyConfig::fromEnvironment();
  EXPECT_EQ(cfg.httpsProxy, "http://lower:1");
  EXPECT_EQ(cfg.httpProxy, "http://plain-lower:2");
  EXPECT_EQ(cfg.noProxy, "lower.example");

  setEnv("HTTPS_PROXY", "http://upper:1");
  setEnv("HTTP_PROXY", "http://plain-upper:2");
  setEnv("NO_PROXY", "upper.example");
  cfg = ProxyConfig::fromEnvironment();
  EXPECT_EQ(cfg.httpsProxy, "http://upper:1");
  EXPECT_EQ(cfg.httpProxy, "http://plain-upper:2");
  EXPECT_EQ(cfg.noProxy, "upper.example");

  // A blank upper-case variable falls back to the lower-case one.
  setEnv("HTTPS_PROXY", "");
  EXPECT_EQ(ProxyConfig::fromEnvironment().httpsProxy, "http://lower:1");
}

// The reply to CONNECT decides at the end of its header, however the bytes arrive.
TEST(ConnectReply, OutcomeAtTheEndOfTheHeaderInAnyPieces) {
  const std::string big =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(ConnectReplyReader::kMaxHeaderBytes, 'a') +
      "\r\n\r\n";
  struct Case {
    std::string reply;
    const char* want;      // "" for success, nullptr while undecided
    bool oneRead = false;  // the bytes arrive in one read
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: p\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\nVia: 1.1 p\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "status 407"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", "status 502"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "status 100"},
      // Bytes after the header in the same read would be lost to the tunnel.
      {"HTTP/1.1 200 OK\r\n\r\n\x16\x03", "unexpected data after the proxy reply", true},
      {"SSH-2.0-OpenSSH\r\n\r\n", "bad version"},
      {big, "header limit exceeded"},
      {"HTTP/1.1 200 Connection established\r\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> pieces = {c.reply.size() + 1};
    if (!c.oneRead) pieces.insert(pieces.end(), {1, 7});
    for (std::size_t piece : pieces) {
      ConnectReplyReader reader;
      std::optional<Status> outcome;
      std::size_t at = 0;
      while (!outcome && at < c.reply.size()) {
        outcome = reader.feed(std::string_view(c.reply).substr(at, piece));
        at += piece;
      }
      const std::string label = c.reply.substr(0, 40) + " in pieces of " + std::to_string(piece);
      if (c.want == nullptr) {
        EXPECT_FALSE(outcome) << label;
        continue;
      }
      ASSERT_TRUE(outcome) << label;
      EXPECT_EQ(outcome->ok() ? "" : outcome->error().message, c.want) << label;
      // Decided once and for all.
      auto again = reader.feed("HTTP/1.1 200 OK\r\n\r\n");
      ASSERT_TRUE(again) << label;
      EXPECT_EQ(again->ok(), outcome->ok()) << label;
    }
  }
}

}  // namespace
}  // namespace kelto::net
