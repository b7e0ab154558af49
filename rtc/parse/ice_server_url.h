// ICE server URLs as browsers take them (RFC 7064, RFC 7065).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelto::rtc {

// One "stun:", "turn:" or "turns:" URL of an ICE server.
struct IceServerUrl {
  enum class Scheme { Stun, Turn, Turns };
  Scheme scheme = Scheme::Stun;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  enum class Transport { Udp, Tcp };
  Transport transport = Transport::Udp;  // "turns:" is always TCP underneath
};

// Parses "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" and "turns:host[:port]
// [?transport=tcp]". Default ports: 3478, and 5349 for "turns:".
Result<IceServerUrl> parseIceServerUrl(std::string_view url);

}  // namespace kelto::rtc
