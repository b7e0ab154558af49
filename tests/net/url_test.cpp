/*
 * Checks URL parsing, query rewriting and form escaping, mainly through tables of input and
 * expected output. Each table row is run under a trace of its URL, so a failure names the row. No
 * sockets or servers are involved, and the cases share no state.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace kelto::net {
namespace {

// When error is set, the fields after it stay null or zero, because the loop moves on before it
// reads them.
struct EndpointCase {
  const char* url;
  const char* allowed;
  const char* error;  // prefix of the error, or null on success
  const char* host;
  int port;
  const char* hostHeader;
  const char* target;
};

TEST(ParseEndpoint, Table) {
  const EndpointCase cases[] = {
      {"https://Panel.Example.com/api/x?a=1#frag", "http https", nullptr, "panel.example.com", 443,
       "Panel.Example.com", "/api/x?a=1"},
      {"http://127.0.0.1:8080", "http https", nullptr, "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"ws://[::1]:9000/ws", "ws wss", nullptr, "::1", 9000, "[::1]:9000", "/ws"},
      {"WSS://signal.test/ws?token=a%20b", "ws wss", nullptr, "signal.test", 443, "signal.test",
       "/ws?token=a%20b"},
      {"ws://h/", "ws wss", nullptr, "h", 80, "h", "/"},
      {"ftp://h/", "http https", "url: unsupported scheme", nullptr, 0, nullptr, nullptr},
      {"https://h/", "ws wss", "url: unsupported scheme", nullptr, 0, nullptr, nullptr},
      {"https:///path", "http https", "url: missing host", nullptr, 0, nullptr, nullptr},
      {"mailto:someone", "http https", "url: unsupported scheme", nullptr, 0, nullptr, nullptr},
      {"https://h:0/", "http https", "url: invalid port", nullptr, 0, nullptr, nullptr},
      {"https://h:99999/", "http https", "url: invalid port", nullptr, 0, nullptr, nullptr},
      {"https://h:65536/", "http https", "url: invalid port", nullptr, 0, nullptr, nullptr},
      {"https://h:/", "http https", "url: invalid port", nullptr, 0, nullptr, nullptr},
      {"https://h:65535/", "http https", nullptr, "h", 65535, "h:65535", "/"},
      {"not a url", "http https", "url:", nullptr, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parseEndpoint(c.url, c.allowed);
    if (c.error) {
      ASSERT_FALSE(ep);
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the prefix.
      EXPECT_EQ(ep.error().message.rfind(c.error, 0), 0u) << ep.error().message;
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().message;
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->hostHeader, c.hostHeader);
    EXPECT_EQ(ep->target, c.target);
  }
}

TEST(ParseEndpoint, AuthorityAndAbsoluteUri) {
  auto v6 = parseEndpoint("ws://[::1]/x?y=1", "ws");
  ASSERT_TRUE(v6);
  // Unlike hostHeader, authority() spells out the default port, and it puts back the brackets that
  // host drops from an IPv6 address.
  EXPECT_EQ(v6->authority(), "[::1]:80");
  auto plain = parseEndpoint("http://Example.com:81/a?b=c", "http");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->authority(), "example.com:81");
  EXPECT_EQ(plain->absoluteUri(), "http://Example.com:81/a?b=c");
}

struct TokenCase {
  const char* url;
  const char* token;
  const char* want;  // null: an error is expected
};

TEST(SetQueryParam, TokenTable) {
  // The result has its keys sorted, but equal keys keep their order: k=2&k=1 stays as it is. Every
  // old token is replaced by the one new value, and "Token" counts as another key. Values come out
  // in one escaped form, so %7e turns into ~, and empty pieces between ampersands vanish.
  const TokenCase cases[] = {
      {"wss://h/ws", "abc", "wss://h/ws?token=abc"},
      {"ws://h:8080", "abc", "ws://h:8080?token=abc"},
      {"wss://h/ws?token=old", "new", "wss://h/ws?token=new"},
      {"wss://h/ws?token=old&b=2&a=1", "t", "wss://h/ws?a=1&b=2&token=t"},
      {"wss://h/ws?zeta=1&token=x&token=y&alpha=2", "t", "wss://h/ws?alpha=2&token=t&zeta=1"},
      {"wss://h/ws?k=2&k=1", "t", "wss://h/ws?k=2&k=1&token=t"},
      {"wss://h/ws?x=a+b&y=%2F&z=%7e", "t", "wss://h/ws?token=t&x=a+b&y=%2F&z=~"},
      {"wss://h/ws", "a b/c+d=&?", "wss://h/ws?token=a+b%2Fc%2Bd%3D%26%3F"},
      {"wss://h/ws", "ç*", "wss://h/ws?token=%C3%A7%2A"},
      {"wss://h/ws?&a=1&&", "t", "wss://h/ws?a=1&token=t"},
      {"wss://h/ws?flag", "t", "wss://h/ws?flag=&token=t"},
      {"wss://h/ws?Token=keep", "t", "wss://h/ws?Token=keep&token=t"},
      {"wss://h/ws?a=1#frag", "t", "wss://h/ws?a=1&token=t#frag"},
      // An empty query before a fragment (read past its end by Boost.URL 1.81 itself).
      {"wss://h/ws?#frag", "t", "wss://h/ws?token=t#frag"},
      {"wss://h/ws?#", "t", "wss://h/ws?token=t#"},
      {"wss://h/ws?&#f", "t", "wss://h/ws?token=t#f"},
      {"wss://h/ws", "", "wss://h/ws?token="},
      {"wss://h/%zz", "t", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = setQueryParam(c.url, "token", c.token);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FormEscape, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(formEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(formEscape(" !\"#$%&'()*+,/:;<=>?@[\\]^`{|}"),
            "+%21%22%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%"
            "7C%7D");
  // The length is passed explicitly because a string built from the bare literal would end at its
  // leading zero byte.
  EXPECT_EQ(formEscape(std::string("\0\xff", 2)), "%00%FF");
}

}  // namespace
}  // namespace kelto::net
