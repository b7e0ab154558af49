// One ICE server as the signalling service delivers it, and the ICE transport policy setting.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.h"
#include "rtc/transport/peer_connection.h"

namespace kelto::core {

struct iceServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  bool operator==(const iceServer&) const = default;
};

// What is kept of the signalling service's list: the first servers, and of their URLs the first
// ones in order, up to these bounds; the rest is not read. A connection uses fewer still (one
// STUN and eight TURN servers, rtc/parse/ice_server_selection.h); the UI shell's own calls get what
// is kept here.
inline constexpr std::size_t kMaxIceServers = 32;
inline constexpr std::size_t kMaxIceServerUrls = 64;  // over all servers kept

void writeIceServer(json::Writer& w, const iceServer& s);
// Decodes a JSON array of servers (null gives none), up to the bounds above; false on a shape
// error in what is read.
bool readIceServers(const json::Doc& v, std::vector<iceServer>& out);

// Relay only when TARVO_ICE_TRANSPORT_POLICY is exactly "relay", else every candidate type.
rtc::IceTransportPolicy iceTransportPolicyFromEnv();

}  // namespace kelto::core
