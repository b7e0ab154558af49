#include "rtc/parse/ice_server_selection.h"

#include <algorithm>

namespace kelto::rtc {
namespace {

bool sameHost(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool sameServer(const SelectedIceServer& a, const SelectedIceServer& b) {
  if (a.url.scheme != b.url.scheme || a.url.port != b.url.port || !sameHost(a.url.host, b.url.host))
    return false;
  // A STUN server has no credentials; a TURN allocation is made with them.
  if (a.url.scheme == IceServerUrl::Scheme::Stun) return true;
  return a.url.transport == b.url.transport && a.username == b.username &&
         a.credential == b.credential;
}

}  // namespace

Result<IceServerSelection> selectIceServers(const std::vector<IceServer>& servers) {
  IceServerSelection out;
  for (const auto& server : servers) {
    for (const auto& u : server.urls) {
      auto url = parseIceServerUrl(u);
      if (!url) return url.error();
      SelectedIceServer s{std::move(*url), server.username, server.credential};
      const bool stun = s.url.scheme == IceServerUrl::Scheme::Stun;
      auto& kept = stun ? out.stun : out.turn;
      if (std::any_of(kept.begin(), kept.end(),
                      [&](const SelectedIceServer& k) { return sameServer(k, s); })) {
        ++out.repeated;
        continue;
      }
      if (kept.size() >= (stun ? kMaxStunServers : kMaxTurnServers)) {
        ++out.leftOut;
        continue;
      }
      kept.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace kelto::rtc
