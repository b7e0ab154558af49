#include "rtc/parse/ice_server_url.h"

#include <charconv>

namespace kelto::rtc {

Result<IceServerUrl> parseIceServerUrl(std::string_view url) {
  IceServerUrl out;
  if (url.size() > 512) return makeError("ice server url too long");
  if (url.starts_with("stun:")) {
    out.scheme = IceServerUrl::Scheme::Stun;
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    out.scheme = IceServerUrl::Scheme::Turn;
    url.remove_prefix(5);
  } else if (url.starts_with("turns:")) {
    out.scheme = IceServerUrl::Scheme::Turns;
    out.transport = IceServerUrl::Transport::Tcp;
    url.remove_prefix(6);
  } else {
    return makeError("unsupported ice server url scheme");
  }
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  std::string_view host = url;
  std::string_view port;
  if (url.starts_with("[")) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return makeError("malformed ice server host");
    host = url.substr(1, close - 1);
    std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return makeError("malformed ice server host");
      port = rest.substr(1);
    }
  } else if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    if (url.find(':') != colon) return makeError("ipv6 ice server host needs brackets");
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" /@?#") != std::string_view::npos) {
    return makeError("malformed ice server host");
  }
  out.host = std::string(host);
  out.port = out.scheme == IceServerUrl::Scheme::Turns ? 5349 : 3478;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || p != port.data() + port.size() || out.port == 0) {
      return makeError("malformed ice server port");
    }
  }
  if (!query.empty()) {
    if (out.scheme == IceServerUrl::Scheme::Stun) return makeError("stun url with a query");
    if (query == "transport=udp") {
      if (out.scheme == IceServerUrl::Scheme::Turns) return makeError("turns over udp");
      out.transport = IceServerUrl::Transport::Udp;
    } else if (query == "transport=tcp") {
      out.transport = IceServerUrl::Transport::Tcp;
    } else {
      return makeError("unsupported ice server url query");
    }
  }
  return out;
}

}  // namespace kelto::rtc
