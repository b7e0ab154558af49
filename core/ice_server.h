// One ICE server as the signalling service delivers it, and the ICE transport policy setting.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "rtc/peer_connection.h"

namespace kelto::core {

struct iceServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  bool operator==(const iceServer&) const = default;
};

void writeIceServer(json::Writer& w, const iceServer& s);
// Decodes a JSON array of servers (null gives none); false on a shape error.
bool readIceServers(const json::Doc& v, std::vector<iceServer>& out);

// Relay only when TARVO_ICE_TRANSPORT_POLICY is exactly "relay", else every candidate type.
rtc::IceTransportPolicy iceTransportPolicyFromEnv();

}  // namespace kelto::core
