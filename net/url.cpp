/*
 * Turns an absolute URL into the parts a client needs to connect, and rewrites a query so that it
 * carries one given parameter. parseEndpoint hands the text to Boost.URL, then checks scheme, host
 * and port in turn and returns at the first error. Endpoint's methods join the stored parts again
 * for use with a proxy. setQueryParam decodes the whole query into a sorted map and writes it back
 * through formEscape, leaving the rest of the URL alone.
 */
#include "net/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>
#include <vector>

namespace kelto::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isIPv6(const std::string& host) {
  return host.find(':') != std::string::npos;
}

std::uint16_t defaultPort(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

}  // namespace

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // The length cap keeps the value at 99999 or less, so the sum cannot overflow before the range
  // check. Leading zeros count towards the length: "00080" gives 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string Endpoint::authority() const {
  std::string h = isIPv6(host) ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Endpoint::absoluteUri() const {
  return scheme + "://" + hostHeader + target;
}

Result<Endpoint> parseEndpoint(std::string_view url, std::string_view allowed) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return makeError("url: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  Endpoint ep;
  ep.scheme = lower(u.scheme());
  bool schemeOk = false;
  // Compares whole words, so "ws" does not match inside "wss". At the last word find() returns
  // npos, which min() turns into the size; for "ws wss" pos goes 0, 3, 7 and the loop ends.
  for (std::size_t pos = 0; pos <= allowed.size();) {
    std::size_t end = std::min(allowed.find(' ', pos), allowed.size());
    if (allowed.substr(pos, end - pos) == ep.scheme) schemeOk = true;
    pos = end + 1;
  }
  if (!schemeOk) return makeError("url: unsupported scheme \"" + ep.scheme + "\"");

  if (!u.has_authority()) return makeError("url: missing host");
  ep.host = lower(u.host_address());
  if (ep.host.empty()) return makeError("url: missing host");
  if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return makeError("url: unsupported host");
  }
  if (u.has_port()) {
    auto port = parsePort(u.port());
    if (!port) return makeError("url: invalid port");
    ep.port = *port;
  } else {
    ep.port = defaultPort(ep.scheme);
  }
  ep.hostHeader = std::string(u.encoded_host());
  if (u.has_port()) ep.hostHeader += ":" + std::string(u.port());

  ep.target = std::string(u.encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

std::string formEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: isalnum is undefined for negative values, and kHex needs an index
  // of 0 to 15. The byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> setQueryParam(std::string_view url, std::string_view name,
                                  std::string_view value) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return makeError("url: " + parsed.error().message());
  boost::urls::url u(*parsed);

  // Query values are read the way HTML forms encode them: '+' stands for a space.
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // The query is read on its own: Boost.URL 1.81 reads past the end of an empty query that a
  // fragment follows ("?#"), and would copy whatever lies there into the query.
  const std::string queryAlone = "?" + std::string(u.encoded_query());
  auto alone = boost::urls::parse_relative_ref(queryAlone);
  if (!alone) return makeError("url: " + alone.error().message());
  std::map<std::string, std::vector<std::string>> params;
  for (auto param : alone->params(opts)) {
    if (param.key.empty() && !param.has_value) continue;  // empty segment such as "a=1&&b=2"
    if (param.key == name) continue;
    // A key without '=' has an empty value here, so "a" is written back as "a=".
    params[param.key].push_back(param.value);
  }
  // Replaces whatever was there: "x=1&b=2&x=3" with x set to 9 ends as "b=2&x=9".
  params[std::string(name)] = {std::string(value)};

  std::string query;
  for (const auto& [key, values] : params) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += formEscape(key);
      query += '=';
      query += formEscape(v);
    }
  }
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

}  // namespace kelto::net
