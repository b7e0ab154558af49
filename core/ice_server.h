// One ICE server as the signalling service delivers it.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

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

}  // namespace kelto::core
