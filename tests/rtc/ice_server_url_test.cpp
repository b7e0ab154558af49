/*
 * Pins down how parseIceServerUrl splits a STUN or TURN URL and fills in the parts left out, with
 * one table of accepted URLs and one list of strings it must refuse.
 */
#include "rtc/parse/ice_server_url.h"

#include <gtest/gtest.h>

namespace kelto::rtc {
namespace {

using Scheme = IceServerUrl::Scheme;
using Transport = IceServerUrl::Transport;

TEST(IceServerUrl, Table) {
  struct Case {
    const char* url;
    Scheme scheme;
    const char* host;
    std::uint16_t port;
    Transport transport;
  };
  // Without a port, stun: and turn: get 3478 and turns: gets 5349; without a transport, turns:
  // means TCP and the others UDP. The brackets of an IPv6 address are not kept in the host:
  // "turn:[::1]:3478" gives "::1".
  const std::vector<Case> cases = {
      {"stun:stun.example.org", Scheme::Stun, "stun.example.org", 3478, Transport::Udp},
      {"stun:127.0.0.1:19302", Scheme::Stun, "127.0.0.1", 19302, Transport::Udp},
      {"turn:127.0.0.1", Scheme::Turn, "127.0.0.1", 3478, Transport::Udp},
      {"turn:127.0.0.1:3479?transport=udp", Scheme::Turn, "127.0.0.1", 3479, Transport::Udp},
      {"turn:relay.example.org?transport=tcp", Scheme::Turn, "relay.example.org", 3478,
       Transport::Tcp},
      {"turns:relay.example.org", Scheme::Turns, "relay.example.org", 5349, Transport::Tcp},
      {"turns:relay.example.org:443?transport=tcp", Scheme::Turns, "relay.example.org", 443,
       Transport::Tcp},
      {"turn:[::1]:3478", Scheme::Turn, "::1", 3478, Transport::Udp},
      {"turns:[2001:db8::1]", Scheme::Turns, "2001:db8::1", 5349, Transport::Tcp},
  };
  for (const auto& c : cases) {
    auto u = parseIceServerUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
  }
}

TEST(IceServerUrl, RejectsMalformed) {
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. An IPv6 address needs its
  // brackets, and stun: takes no transport parameter, not even the udp it already implies.
  for (const char* url :
       {"", "http://x", "stun:", "turn::3478", "turn:host:0", "turn:host:65536", "turn:host:x",
        "turn:::1", "turn:[::1", "turn:[::1]x", "turn:host?transport=sctp",
        "turns:host?transport=udp", "stun:host?transport=udp", "turn:us er@host"}) {
    EXPECT_FALSE(parseIceServerUrl(url).ok()) << url;
  }
}

}  // namespace
}  // namespace kelto::rtc
