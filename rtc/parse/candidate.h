// ICE candidates in their SDP attribute form, and the JSON object browsers exchange them in:
// {"candidate": "candidate:...", "sdpMid": "0", "sdpMLineIndex": 0, "usernameFragment": ...}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelto::rtc {

struct IceCandidate {
  std::string foundation;
  int component = 1;
  std::string transport;  // "udp" or "tcp", lower case
  std::uint32_t priority = 0;
  std::string address;  // numeric address or a host name (e.g. an mDNS ".local" name)
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx" or "relay"
  std::string relatedAddress;
  std::uint16_t relatedPort = 0;
  std::string tcpType;  // "active", "passive", "so" for TCP candidates

  bool operator==(const IceCandidate&) const = default;
};

// Parses "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <a> rport <p>] [tcptype <t>] [<extension> <value>]...", with or without a leading
// "a=" and with or without "candidate:". Unknown extensions are skipped.
Result<IceCandidate> parseCandidate(std::string_view text);

// Whether the candidate's address is an mDNS name ("<uuid>.local"), which browsers put in host
// candidates to hide local addresses and which we do not resolve: such candidates are ignored,
// and ICE still finds the peer through the peer-reflexive candidates its checks reveal.
bool hasMdnsAddress(const IceCandidate& c);

// "candidate:..." in the form above (without extensions other than tcptype).
std::string formatCandidate(const IceCandidate& c);

// The candidate object of the signalling channel.
struct CandidateInit {
  std::string candidate;  // empty: end of candidates
  std::string sdpMid;
  std::optional<int> sdpMLineIndex;
};

// Reads the JSON object (at most kMaxCandidateInitBytes); keys matched without regard to letter
// case, unknown keys ignored.
inline constexpr std::size_t kMaxCandidateInitBytes = 8192;
Result<CandidateInit> parseCandidateInit(std::string_view json);

// {"candidate":...,"sdpMid":...,"sdpMLineIndex":...,"usernameFragment":null}
std::string candidateInitJson(const CandidateInit& c);

}  // namespace kelto::rtc
