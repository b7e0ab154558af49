// Proxy selection from the conventional environment variables, with the matching rules most
// tools share: HTTPS_PROXY for https/wss, HTTP_PROXY for http/ws, NO_PROXY exceptions, and
// loopback destinations never proxied.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The proxy's reply to a CONNECT request, read as it arrives. The tunnel starts right after the
// reply's header, so the reply ends at its blank line and has no body: a status outside 2xx, a
// malformed or oversized header, or bytes after the header fail the tunnel.
class ConnectReplyReader {
 public:
  // The largest reply header accepted.
  static constexpr std::size_t kMaxHeaderBytes = 8192;

  ConnectReplyReader();
  ~ConnectReplyReader();
  ConnectReplyReader(const ConnectReplyReader&) = delete;
  ConnectReplyReader& operator=(const ConnectReplyReader&) = delete;

  // Takes the next bytes from the proxy: none while the header is incomplete, else the
  // outcome, which every later call repeats.
  std::optional<Status> feed(std::string_view bytes);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::string pending_;  // received and not yet taken by the parser
  std::optional<Status> outcome_;
};

// True when NO_PROXY-style `noProxy` exempts host:port (loopback and "localhost" always are).
bool bypassProxy(const std::string& noProxy, const std::string& host, std::uint16_t port);

}  // namespace kelto::net
