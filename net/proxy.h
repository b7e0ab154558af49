// Proxy selection from the conventional environment variables, with the matching rules most
// tools share: HTTPS_PROXY for https/wss, HTTP_PROXY for http/ws, NO_PROXY exceptions, and
// loopback destinations never proxied.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "net/url.h"

namespace kelto::net {

// An HTTP proxy to tunnel through (or to send plain http requests to).
struct Proxy {
  std::string host;  // lower case, IPv6 without brackets
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL carries credentials, else empty
};

struct ProxyConfig {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  // Reads the variables now (upper-case names first, lower-case ones when those are blank).
  static ProxyConfig fromEnvironment();

  // The proxy for a destination, nothing for a direct connection, or an error when the
  // configured proxy address is unusable.
  Result<std::optional<Proxy>> proxyFor(const Endpoint& destination) const;
};

// True when NO_PROXY-style `noProxy` exempts host:port (loopback and "localhost" always are).
bool bypassProxy(const std::string& noProxy, const std::string& host, std::uint16_t port);

}  // namespace kelto::net
