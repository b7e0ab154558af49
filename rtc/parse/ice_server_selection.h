// The ICE servers a connection uses, out of the list it is given. The list comes from outside
// the process (the product's signalling service) and may be of any length, with repeats; the
// ICE agent takes one STUN server and at most eight TURN servers per component (libnice's
// NICE_CANDIDATE_MAX_TURN_SERVERS: a ninth fails the whole connection), and every server kept
// costs a host lookup, and a "turns:" one a TLS proxy with its thread. So a connection keeps
// the first distinct servers up to those bounds, in the order given, and looks up and proxies
// only those.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/parse/ice_server_url.h"

namespace kelto::rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:", "turn:" and "turns:" URLs
  std::string username;
  std::string credential;  // a password credential
};

// One URL kept, with its server's credentials.
struct SelectedIceServer {
  IceServerUrl url;
  std::string username;
  std::string credential;
};

struct IceServerSelection {
  std::vector<SelectedIceServer> stun;  // distinct host and port; the agent uses the first found
  std::vector<SelectedIceServer> turn;  // "turn:" and "turns:", distinct with their credentials
  std::size_t repeated = 0;             // URLs that name a server kept already
  std::size_t leftOut = 0;              // other URLs, past the bounds
};

// The agent uses one STUN server; the second stands in when the first one's host does not
// resolve.
inline constexpr std::size_t kMaxStunServers = 2;
// libnice's limit of TURN servers per component.
inline constexpr std::size_t kMaxTurnServers = 8;

// Keeps the first distinct STUN and TURN servers of `servers`, in order, up to the bounds
// above. Host names are compared without regard to case. Every URL must be usable, kept or
// not: a malformed one is an error, as a browser refuses such a configuration.
Result<IceServerSelection> selectIceServers(const std::vector<IceServer>& servers);

}  // namespace kelto::rtc
