/*
 * Turns the attributes of one media section into the fields of an OfferTransport. sectionTransport
 * does this for an offer, combining credentials, fingerprint, DTLS role and candidates; the
 * answer's reader calls the same smaller steps itself. Data sections come in two forms, and the
 * helpers that recognise them also decide the SCTP port, so readDataSection expects a section that
 * isDataSection has accepted.
 */
#include "rtc/parse/sdp_transport.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "base/utf8.h"
#include "rtc/parse/sdp_lines.h"

namespace kelto::rtc::sdp_transport {
namespace {

using sdp_lines::parseNumber;
using sdp_lines::splitSpaces;

// The peer's "max-message-size" for SCTP: 65536 when absent or unreadable, no limit (the
// largest 32-bit value) for 0 or anything beyond 32 bits.
std::uint32_t remoteMaxMessageSize(const SdpMedia& m) {
  std::uint64_t n = 0;
  auto v = m.attribute("max-message-size");
  // Read as 64 bits so that a value such as 4294967296 still parses and is capped below; a 32-bit
  // read would fail and give 65536 instead.
  if (!v || !parseNumber(*v, n)) return 65536;
  return n == 0 || n > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(n);
}

// The current data section: "UDP/DTLS/SCTP webrtc-datachannel" (or over TCP) with
// a=sctp-port.
bool isModernDataSection(const SdpMedia& m) {
  return m.type == "application" && m.protocol.find("DTLS/SCTP") != std::string_view::npos &&
         std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
}

// The older form: "DTLS/SCTP <port>" with "a=sctpmap:<port> webrtc-datachannel <streams>".
// Returns the port it names.
std::optional<std::uint16_t> legacyDataSectionPort(const SdpMedia& m) {
  // The protocol must match exactly here, since the newer "UDP/DTLS/SCTP" contains this text too.
  if (m.type != "application" || m.protocol != "DTLS/SCTP") return std::nullopt;
  for (auto v : m.allAttributes("sctpmap")) {
    auto parts = splitSpaces(v);
    std::uint16_t port = 0;
    if (parts.size() < 2 || parts[1] != "webrtc-datachannel" || !parseNumber(parts[0], port)) {
      continue;
    }
    // The port counts only if the m= line lists it as a format. With "DTLS/SCTP 5000", the line
    // "sctpmap:5000 webrtc-datachannel 1024" gives 5000, while a map for 5001 is passed over.
    if (std::find(m.formats.begin(), m.formats.end(), parts[0]) != m.formats.end()) return port;
  }
  return std::nullopt;
}

// The peer's SCTP port: a=sctp-port (5000 when absent) or the older form's port.
std::optional<std::uint16_t> sctpPortOf(const SdpMedia& m) {
  if (auto legacy = legacyDataSectionPort(m)) return legacy;
  std::uint16_t port = 0;
  auto v = m.attribute("sctp-port");
  if (!v) return kDefaultSctpPort;
  // A value above 65535 does not fit the type and fails to parse, so it is refused just as 0 is.
  if (!parseNumber(*v, port) || port == 0) return std::nullopt;
  return port;
}

// Hash functions for certificate fingerprints that we can check, weakest first.
constexpr std::string_view kFingerprintAlgorithms[] = {"sha-1", "sha-224", "sha-256", "sha-384",
                                                       "sha-512"};

// Ranks by place in the table, counted from 1: sha-1 gives 1 and sha-256 gives 3. That leaves 0 to
// mean unsupported.
int fingerprintStrength(std::string_view algorithm) {
  for (std::size_t i = 0; i < std::size(kFingerprintAlgorithms); ++i) {
    if (kFingerprintAlgorithms[i] == algorithm) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool isFingerprintHex(std::string_view hex) {
  // N byte pairs with colons between them take 3N - 1 characters, which always leaves 2 when
  // divided by 3: "AB:CD" has 5. This also rules out a trailing colon.
  if (hex.empty() || hex.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const bool colon = i % 3 == 2;
    if (colon != (hex[i] == ':')) return false;
    if (!colon && std::isxdigit(static_cast<unsigned char>(hex[i])) == 0) return false;
  }
  return true;
}

// The strongest of a description's "a=fingerprint" lines whose hash we support.
Status pickFingerprint(const std::vector<std::string_view>& lines, OfferTransport& t) {
  if (lines.empty()) return makeError("description without fingerprint");
  int best = 0;
  for (auto v : lines) {
    auto parts = splitSpaces(v);
    if (parts.size() != 2 || !isFingerprintHex(parts[1])) continue;
    std::string alg;
    for (char c : parts[0])
      alg.push_back(utf8::asciiLower(c));
    const int strength = fingerprintStrength(alg);
    // Drops unsupported hashes, whose strength is 0, and keeps the first of two lines with the
    // same hash.
    if (strength <= best) continue;
    best = strength;
    t.fingerprintAlgorithm = alg;
    t.fingerprint.clear();
    // Upper case gives each fingerprint one spelling, so readAnswer can compare those of two
    // sections as plain strings.
    for (char c : parts[1])
      t.fingerprint.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (best == 0) return makeError("description without a fingerprint we support");
  return {};
}

}  // namespace

bool isRtpProtocol(std::string_view protocol) {
  return protocol.find("RTP/") != std::string_view::npos;
}

bool isDataSection(const SdpMedia& m) {
  return isModernDataSection(m) || legacyDataSectionPort(m).has_value();
}

Status readIceAndFingerprint(const SessionDescription& d, const SdpMedia& m, std::string_view kind,
                             OfferTransport& t) {
  auto ufrag = d.transportAttribute(m, "ice-ufrag");
  auto pwd = d.transportAttribute(m, "ice-pwd");
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) {
    return makeError(std::string(kind) + " without ice credentials");
  }
  t.iceUfrag = std::string(*ufrag);
  t.icePwd = std::string(*pwd);
  return pickFingerprint(d.allTransportAttributes(m, "fingerprint"), t);
}

void readCandidates(const SdpMedia& m, OfferTransport& t) {
  t.candidates.clear();
  for (auto v : m.allAttributes("candidate")) {
    // A candidate that does not parse is left out without failing the description.
    auto c = parseCandidate(v);
    if (c && !hasMdnsAddress(*c)) t.candidates.push_back(std::move(*c));
  }
  t.endOfCandidates = m.hasAttribute("end-of-candidates");
}

Result<OfferTransport> sectionTransport(const SessionDescription& offer, std::size_t index) {
  OfferTransport t;
  // The caller must pass the index of an existing section.
  const SdpMedia& m = offer.media[index];
  if (auto s = readIceAndFingerprint(offer, m, "offer", t); !s) return s.error();
  // RFC 8842 section 5: we take the role the offer leaves us; without a=setup we are active.
  auto setup = offer.transportAttribute(m, "setup").value_or("actpass");
  // An active peer is the DTLS client, so we serve. With actpass or passive we take the client
  // side.
  if (setup == "active") {
    t.dtlsServer = true;
  } else if (setup != "actpass" && setup != "passive") {
    return makeError("offer without a usable dtls setup role");
  }
  t.bundleMid = m.mid();
  t.bundleIndex = static_cast<int>(index);
  readCandidates(m, t);
  return t;
}

Status readDataSection(const SdpMedia& m, std::string_view kind, OfferTransport& t) {
  // Checked before t is written, so a malformed port leaves t as it was.
  auto port = sctpPortOf(m);
  if (!port) return makeError(std::string(kind) + " with a malformed sctp port");
  t.hasData = true;
  t.dataMid = m.mid();
  t.sctpPort = *port;
  // Relies on the section being a data section already: whatever is not the newer form must then
  // be the older one.
  t.legacySctp = !isModernDataSection(m);
  t.sctpMaxMessageSize = remoteMaxMessageSize(m);
  return {};
}

}  // namespace kelto::rtc::sdp_transport
