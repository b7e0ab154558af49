// URL handling for the network clients: the parts needed to open a connection, and the query
// rewriting used when a WebSocket address receives its session token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelto::net {

// The connection-relevant parts of an http, https, ws or wss URL.
struct Endpoint {
  std::string scheme;      // lower case: "http", "https", "ws" or "wss"
  std::string host;        // lower case, IPv6 without brackets
  std::uint16_t port = 0;  // explicit port, or the scheme's default
  std::string
      hostHeader;      // host as written for the Host header, with the port when the URL has one
  std::string target;  // path (at least "/") and query, still percent-encoded

  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // "host:port" with IPv6 hosts in brackets, as used in CONNECT requests.
  std::string authority() const;
  // The absolute URI sent to a proxy for plain http requests.
  std::string absoluteUri() const;
};

// Parses `url` and checks that its scheme is one of `allowed` (space-separated, e.g. "http https").
Result<Endpoint> parseEndpoint(std::string_view url, std::string_view allowed);

// A decimal port number in 1..65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

// application/x-www-form-urlencoded escaping: unreserved characters stay, space becomes '+',
// everything else is %XX with upper-case hex digits.
std::string formEscape(std::string_view text);

// Sets the query parameter `name` to `value`, dropping every existing `name`, and re-encodes the
// whole query with the parameters sorted by name (values of one name keep their order).
Result<std::string> setQueryParam(std::string_view url, std::string_view name,
                                  std::string_view value);

}  // namespace kelto::net
