// The signalling WebSocket address the service names in its session-creation reply ("ws_url"),
// on its way to the dialler: the check that it may carry the token, the token put into its
// query, the address parsed for the connection, and the proxy chosen for it. The first line is
// the address; a second line, when present, the session token; a third, the service's origin
// (default the built-in HTTPS one).
//
// Nothing crashes or hangs, and: an address that passed the check of a service reached over
// HTTPS is dialled over TLS; putting the token in is idempotent and keeps the host, the port
// and the scheme; the token is in the query, escaped as a form value.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/session_service.h"
#include "fuzz/fuzz_input.h"
#include "net/proxy.h"
#include "net/url.h"

namespace {

using namespace kelto;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "net_url: %s\n", what);
  std::abort();
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const auto lines = fuzz::lines(fuzz::asText(data, size));
  const std::string url(lines.empty() ? std::string_view() : lines[0]);
  const std::string token(lines.size() > 1 ? lines[1] : std::string_view("s3cr3t token+/="));
  const std::string origin(lines.size() > 2 ? lines[2]
                                            : std::string_view("https://signal.kelto.example"));

  (void)net::parseEndpoint(core::createSessionURL(origin), "http https");
  const bool allowed = core::signallingURLAllowed(origin, url);
  const bool overTls = startsWithNoCase(origin, "https:");

  auto withToken = net::setQueryParam(url, "token", token);
  if (!withToken) return 0;
  auto again = net::setQueryParam(*withToken, "token", token);
  if (!again || *again != *withToken) fail("putting the token in twice changes the address");
  if (withToken->find("token=" + net::formEscape(token)) == std::string::npos) {
    fail("the token is not in the query");
  }

  auto endpoint = net::parseEndpoint(*withToken, "ws wss");
  auto original = net::parseEndpoint(url, "ws wss");
  if (endpoint.ok() != original.ok()) fail("the token changes whether the address parses");
  if (!endpoint) return 0;
  if (endpoint->scheme != original->scheme || endpoint->host != original->host ||
      endpoint->port != original->port || endpoint->hostHeader != original->hostHeader) {
    fail("the token changes where the address leads");
  }
  if (allowed && overTls && !endpoint->tls()) fail("a token for an HTTPS service goes in clear");
  (void)endpoint->authority();
  (void)endpoint->absoluteUri();

  const net::ProxyConfig proxies{"http://127.0.0.1:3128", "http://user:pw@[::1]:3129",
                                 "*.internal.example, 10.0.0.0/8,[fd00::1]:8443,.example.org,"
                                 "localhost:9,192.168.0.1"};
  (void)proxies.proxyFor(*endpoint);
  return 0;
}
