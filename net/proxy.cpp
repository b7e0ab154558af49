/*
 * Decides whether a destination goes through a proxy and which one, and judges a proxy's answer to
 * CONNECT. proxyFor() picks the variable by the destination's scheme, asks bypassProxy() for
 * exceptions, and only then parses the proxy address, so an unusable address does no harm to
 * exempt destinations. ConnectReplyReader is fed bytes as they arrive and keeps its first outcome
 * for good.
 */
#include "net/proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <vector>

#include "base/env.h"
#include "base/utf8.h"

namespace kelto::net {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;

std::string firstSet(const char* upper, const char* lower) {
  std::string v = getEnv(upper);
  return v.empty() ? getEnv(lower) : v;
}

std::string toLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<ip::address> parseIp(const std::string& s) {
  boost::system::error_code ec;
  auto addr = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return addr;
}

bool inNetwork(const std::string& cidr, const ip::address& addr) {
  boost::system::error_code ec;
  if (addr.is_v4()) {
    auto net = ip::make_network_v4(cidr, ec);
    return !ec && ip::network_v4(addr.to_v4(), net.prefix_length()).network() == net.network();
  }
  auto net = ip::make_network_v6(cidr, ec);
  return !ec && ip::network_v6(addr.to_v6(), net.prefix_length()).network() == net.network();
}

std::string base64(std::string_view in) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends: 5 input bytes need 4 * 2 + 1 = 9,
  // and the resize below keeps 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Splits "host:port" / "[v6]:port" / "host"; the port is empty when absent.
void splitHostPort(const std::string& entry, std::string& host, std::string& port) {
  host = entry;
  port.clear();
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  auto colon = entry.rfind(':');
  // Only a single colon separates a port. With several, the entry is a bare IPv6 address such as
  // "fe80::1" and stays whole as the host.
  if (colon != std::string::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig{firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
                     firstSet("NO_PROXY", "no_proxy")};
}

bool bypassProxy(const std::string& noProxy, const std::string& rawHost, std::uint16_t port) {
  const std::string host = toLower(rawHost);
  const auto hostIp = parseIp(host);
  if (host == "localhost" || (hostIp && hostIp->is_loopback())) return true;
  const std::string portText = std::to_string(port);

  std::size_t pos = 0;
  // The last entry ends at size(), which puts pos at size() + 1 and stops the loop. An empty list
  // makes one round with an empty entry.
  while (pos <= noProxy.size()) {
    std::size_t end = std::min(noProxy.find(',', pos), noProxy.size());
    std::string entry = toLower(std::string(utf8::trimSpace(noProxy.substr(pos, end - pos))));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (entry.find('/') != std::string::npos) {  // CIDR block
      if (hostIp && inNetwork(entry, *hostIp)) return true;
      continue;
    }
    std::string entryHost, entryPort;
    splitHostPort(entry, entryHost, entryPort);
    if (entryHost.empty()) continue;
    const bool portOk = entryPort.empty() || entryPort == portText;
    // Addresses are compared by value, so different spellings of one IPv6 address match, and an
    // address entry is not tried as a domain suffix.
    if (auto entryIp = parseIp(entryHost)) {
      if (hostIp && *hostIp == *entryIp && portOk) return true;
      continue;
    }
    // "example.com" covers the domain and its sub-domains; ".example.com" and "*.example.com"
    // only the sub-domains.
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
    // The leading dot keeps matches on label borders: "example.com" becomes ".example.com", which
    // matches "api.example.com" but not "myexample.com". An entry that began with "*." now starts
    // with a dot and so does not match the bare domain. front() is valid because empty hosts were
    // skipped and the erase leaves at least the dot.
    const bool matchSelf = entryHost.front() != '.';
    const std::string suffix = matchSelf ? "." + entryHost : entryHost;
    const bool suffixMatch = host.size() >= suffix.size() &&
                             host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    if ((suffixMatch || (matchSelf && host == entryHost)) && portOk) return true;
  }
  return false;
}

Result<std::optional<Proxy>> ProxyConfig::proxyFor(const Endpoint& destination) const {
  const std::string& raw = destination.tls() ? httpsProxy : httpProxy;
  if (raw.empty() || bypassProxy(noProxy, destination.host, destination.port)) {
    return std::optional<Proxy>{};
  }
  // A proxy given as "host:port" is an http proxy.
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  // The parsed result is a view into text, so text must outlive every use of u.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return makeError("proxy: invalid proxy address");
  const auto& u = *parsed;
  if (toLower(std::string(u.scheme())) != "http") {
    return makeError("proxy: unsupported proxy scheme \"" + std::string(u.scheme()) + "\"");
  }
  Proxy proxy;
  proxy.host = toLower(u.host_address());
  if (proxy.host.empty()) return makeError("proxy: invalid proxy address");
  if (u.has_port()) {
    auto port = parsePort(u.port());
    if (!port) return makeError("proxy: invalid proxy address");
    proxy.port = *port;
  } else {
    proxy.port = 80;
  }
  if (u.has_userinfo()) {
    // user() and password() return percent-decoded text, so "p%40ss" in the proxy URL is encoded
    // here as "p@ss".
    proxy.authorization = "Basic " + base64(u.user() + ":" + u.password());
  }
  return std::optional<Proxy>(std::move(proxy));
}

struct ConnectReplyReader::Parser {
  http::response_parser<http::empty_body> parser;
};

ConnectReplyReader::ConnectReplyReader() : parser_(std::make_unique<Parser>()) {
  // A reply to CONNECT has no body: the tunnel follows the header.
  parser_->parser.skip(true);
  parser_->parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
}

ConnectReplyReader::~ConnectReplyReader() = default;

std::optional<Status> ConnectReplyReader::feed(std::string_view bytes) {
  if (outcome_) return outcome_;
  pending_.append(bytes);
  auto& parser = parser_->parser;
  while (!parser.is_header_done()) {
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    // Both cases mean that the header is still incomplete. Up to 8192 unconsumed bytes may wait
    // for the next call; 8193 end in header_limit, which keeps pending_ from growing without end.
    if (ec == http::error::need_more || (!ec && used == 0)) {
      if (pending_.size() <= kMaxHeaderBytes) return std::nullopt;
      ec = http::error::header_limit;
    }
    if (ec) {
      outcome_ = makeError(ec.message());
      return outcome_;
    }
  }
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    outcome_ = makeError("status " + std::to_string(status));
  } else if (!pending_.empty()) {
    // The caller sees only the outcome, not these bytes, so accepting the tunnel would silently
    // drop the start of its data.
    outcome_ = makeError("unexpected data after the proxy reply");
  } else {
    outcome_ = Status{};
  }
  return outcome_;
}

}  // namespace kelto::net
