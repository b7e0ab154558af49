/*
 * Writes one ICE server as JSON and decodes a bounded list of them, and reads the transport policy
 * from the environment.
 */
#include "core/ice_server.h"

#include "base/env.h"

namespace kelto::core {

void writeIceServer(json::Writer& w, const iceServer& s) {
  w.beginObject().key("urls").beginArray();
  for (const auto& url : s.URLs)
    w.value(url);
  w.endArray().fieldOmitEmpty("username", s.Username).fieldOmitEmpty("credential", s.Credential);
  w.endObject();
}

bool readIceServers(const json::Doc& v, std::vector<iceServer>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<iceServer> servers;
  std::size_t urls = 0;
  for (const auto& item : v) {
    // Stopping at either bound also keeps the subtraction below from wrapping.
    if (servers.size() == kMaxIceServers || urls == kMaxIceServerUrls) break;
    iceServer s;
    json::ObjectReader r(item);
    r.get("urls", s.URLs).get("username", s.Username).get("credential", s.Credential);
    if (!r.ok()) return false;
    // With 60 URLs kept so far, a server listing 10 keeps its first 4.
    if (s.URLs.size() > kMaxIceServerUrls - urls) s.URLs.resize(kMaxIceServerUrls - urls);
    urls += s.URLs.size();
    servers.push_back(std::move(s));
  }
  // Assigned only once the list is decoded, so a shape error leaves the caller's list as it was.
  out = std::move(servers);
  return true;
}

rtc::IceTransportPolicy iceTransportPolicyFromEnv() {
  return envOr("TARVO_ICE_TRANSPORT_POLICY", "") == "relay" ? rtc::IceTransportPolicy::Relay
                                                            : rtc::IceTransportPolicy::All;
}

}  // namespace kelto::core
