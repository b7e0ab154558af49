/*
 * Turns session description text into a SessionDescription and produces or checks both halves of
 * an offer/answer exchange with at most one video and one data section in use. parseSdp builds the
 * structure, and the attribute lookups hand out views into its strings, so the description must
 * outlive them and stay unchanged while they are used. createAnswer classifies the offer's
 * sections, picks the transport or transports they need, and then writes a reply section for each
 * one. createOffer numbers its sections from 0, and readAnswer relies on that numbering to match
 * the reply to the offer. No state is kept between calls, and bad input comes back as an error
 * result.
 */
#include "rtc/sdp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include "base/utf8.h"
#include "rtc/rtp_codec.h"

namespace kelto::rtc {
namespace {

// Serves two purposes: the port assumed for a peer that sends no a=sctp-port, and the port our
// answers announce as ours. The second must stay equal to SctpTransport::kPort, the local port of
// the association.
constexpr std::uint16_t kDefaultSctpPort = 5000;

// Runs of spaces count as one separator and leading or trailing spaces give no empty parts, so " a
// b " yields "a" and "b". The parts are views into `s`.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ')
      ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ')
      ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only if the whole string is one number that fits T: an empty string, trailing
// characters, a leading plus or an overflow all fail. `out` may still have changed on failure,
// since "12x" stores 12 before the end check rejects it.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at the first colon only, so a value such as a fingerprint keeps its own colons. A flag
// like "rtcp-mux" becomes a key with an empty value.
SdpAttribute parseAttribute(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return {std::string(v), {}};
  return {std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

// The first match wins. A flag that is present gives an empty view, while a missing key gives
// nullopt, so callers must test the optional and not the text.
std::optional<std::string_view> findAttribute(const std::vector<SdpAttribute>& attrs,
                                              std::string_view key) {
  for (const auto& a : attrs) {
    if (a.key == key) return std::string_view(a.value);
  }
  return std::nullopt;
}

// "<pt> <rest>" with a numeric payload type.
bool splitPayloadType(std::string_view v, int& pt, std::string_view& rest) {
  auto sp = v.find(' ');
  std::string_view head = v.substr(0, sp);
  // The wildcard "*" of a=rtcp-fb is reported as -1 so that codec() can apply it to any payload
  // type. Without a space the whole value is the head and `rest` stays empty.
  if (head != "*" && !parseNumber(head, pt)) return false;
  if (head == "*") pt = -1;
  rest = sp == std::string_view::npos ? std::string_view() : v.substr(sp + 1);
  return true;
}

// Makes the session id of the o= line. At most 32 digits are produced; the callers ask for 18,
// which fits a signed 64-bit integer.
std::string randomDigits(std::size_t n) {
  unsigned char buf[32];
  n = std::min(n, sizeof buf);
  // If the random generator fails, each byte is 7 and the id becomes a row of sevens, so a
  // description can still be written.
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) std::fill(buf, buf + n, 7);
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>('0' + buf[i] % 10));
  // Keeps the id from starting with a zero, so it reads as a number of the full length.
  if (s[0] == '0') s[0] = '1';
  return s;
}

// Joins up to three pieces and ends them with the CRLF that SDP requires. Each output line goes
// through here, so callers must not add line ends themselves.
void line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  out.append(a).append(b).append(c).append("\r\n");
}

bool isRtpProtocol(std::string_view proto) {
  return proto.find("RTP/") != std::string_view::npos;
}

// The peer's "max-message-size" for SCTP: 65536 when absent or unreadable, no limit (the
// largest 32-bit value) for 0 or anything beyond 32 bits.
std::uint32_t remoteMaxMessageSize(const SdpMedia& m) {
  std::uint64_t n = 0;
  auto v = m.attribute("max-message-size");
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
  // The protocol must match exactly here, because the current form "UDP/DTLS/SCTP" also contains
  // "DTLS/SCTP" and would otherwise be taken for the older one.
  if (m.type != "application" || m.protocol != "DTLS/SCTP") return std::nullopt;
  for (auto v : m.allAttributes("sctpmap")) {
    auto parts = splitSpaces(v);
    std::uint16_t port = 0;
    if (parts.size() < 2 || parts[1] != "webrtc-datachannel" || !parseNumber(parts[0], port)) {
      continue;
    }
    // The mapped port must also be listed on the m= line: "DTLS/SCTP 5000" with "sctpmap:5000
    // webrtc-datachannel 1024" gives 5000, while a map for a port not listed is passed over.
    if (std::find(m.formats.begin(), m.formats.end(), parts[0]) != m.formats.end()) return port;
  }
  return std::nullopt;
}

bool isDataSection(const SdpMedia& m) {
  return isModernDataSection(m) || legacyDataSectionPort(m).has_value();
}

// The peer's SCTP port: a=sctp-port (5000 when absent) or the older form's port.
std::optional<std::uint16_t> sctpPortOf(const SdpMedia& m) {
  // The older form is tried first because its port stands in the sctpmap line; looking only for
  // a=sctp-port would fall back to 5000. A nullopt result means a malformed or zero port, which
  // the callers turn into an error.
  if (auto legacy = legacyDataSectionPort(m)) return legacy;
  std::uint16_t port = 0;
  auto v = m.attribute("sctp-port");
  if (!v) return kDefaultSctpPort;
  if (!parseNumber(*v, port) || port == 0) return std::nullopt;
  return port;
}

// Hash functions for certificate fingerprints that we can check, weakest first.
constexpr std::string_view kFingerprintAlgorithms[] = {"sha-1", "sha-224", "sha-256", "sha-384",
                                                       "sha-512"};

// Ranks by table position, from 1 for "sha-1" to 5 for "sha-512", with 0 for an unknown name. The
// table order is therefore part of the logic, and names must be in lower case to match.
int fingerprintStrength(std::string_view algorithm) {
  for (std::size_t i = 0; i < std::size(kFingerprintAlgorithms); ++i) {
    if (kFingerprintAlgorithms[i] == algorithm) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool isFingerprintHex(std::string_view hex) {
  // Pairs joined by colons have length 3n - 1, so the remainder by 3 is 2: 32 bytes give 95
  // characters, and 95 % 3 = 2. This also rules out a trailing colon.
  if (hex.empty() || hex.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const bool colon = i % 3 == 2;
    // Every third character, at index 2, 5, 8 and so on, must be a colon, and no other position
    // may hold one.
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
    // A malformed line is skipped and not treated as an error, so one odd entry does not spoil a
    // description that also has a usable fingerprint.
    if (parts.size() != 2 || !isFingerprintHex(parts[1])) continue;
    std::string alg;
    for (char c : parts[0])
      alg.push_back(utf8::asciiLower(c));
    const int strength = fingerprintStrength(alg);
    // Since `best` starts at 0, this drops unsupported hashes as well as weaker ones. Between two
    // lines with the same hash the first is kept.
    if (strength <= best) continue;
    best = strength;
    t.fingerprintAlgorithm = alg;
    // The digits are stored in upper case whatever the peer wrote, which lets readAnswer compare
    // the fingerprints of two sections as plain strings.
    t.fingerprint.clear();
    for (char c : parts[1])
      t.fingerprint.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (best == 0) return makeError("description without a fingerprint we support");
  return {};
}

// The candidates written in a section that ICE can use, and its end-of-candidates mark.
void describedCandidates(const SdpMedia& m, OfferTransport& t) {
  t.candidates.clear();
  for (auto v : m.allAttributes("candidate")) {
    // Candidates that do not parse and those with an mDNS host name are dropped without an error;
    // the remaining ones keep their order.
    auto c = parseCandidate(v);
    if (c && !hasMdnsAddress(*c)) t.candidates.push_back(std::move(*c));
  }
  t.endOfCandidates = m.hasAttribute("end-of-candidates");
}

// A section's ICE credentials and strongest fingerprint (each may stand at session level) into
// `t`; `kind` ("offer", "answer") names the description in the errors.
Status readIceAndFingerprint(const SessionDescription& d, const SdpMedia& m, std::string_view kind,
                             OfferTransport& t) {
  auto ufrag = d.transportAttribute(m, "ice-ufrag");
  auto pwd = d.transportAttribute(m, "ice-pwd");
  // An attribute that is present but empty counts as missing. Because the section's own value is
  // found first, an empty one there is not replaced by the session's value.
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) {
    return makeError(std::string(kind) + " without ice credentials");
  }
  t.iceUfrag = std::string(*ufrag);
  t.icePwd = std::string(*pwd);
  return pickFingerprint(d.allTransportAttributes(m, "fingerprint"), t);
}

// The transport a section of an offer asks for: its ICE credentials and fingerprint, our DTLS
// role and its candidates.
Result<OfferTransport> sectionTransport(const SessionDescription& offer, std::size_t index) {
  // `index` must be a valid section number. The same index is stored as bundleIndex, so the
  // transport can be traced back to its m= line.
  OfferTransport t;
  const SdpMedia& m = offer.media[index];
  if (auto s = readIceAndFingerprint(offer, m, "offer", t); !s) return s.error();
  // RFC 8842 section 5: we take the role the offer leaves us; without a=setup we are active.
  auto setup = offer.transportAttribute(m, "setup").value_or("actpass");
  // The roles are complementary: an offerer that is "active" opens the handshake, so we become the
  // server and createAnswer writes "passive". For "passive" and "actpass" we stay the client, and
  // other values such as "holdconn" are refused.
  if (setup == "active") {
    t.dtlsServer = true;
  } else if (setup != "actpass" && setup != "passive") {
    return makeError("offer without a usable dtls setup role");
  }
  t.bundleMid = m.mid();
  t.bundleIndex = static_cast<int>(index);
  describedCandidates(m, t);
  return t;
}

// Port 0 marks the section as refused. It is still written, with the offer's type, protocol,
// formats and mid, because an answer must have the same sections in the same order as the offer.
void rejectSection(std::string& out, const SdpMedia& m) {
  std::string formats;
  for (const auto& f : m.formats)
    formats.append(" ").append(f);
  line(out, "m=", m.type + " 0 " + m.protocol, formats);
  line(out, "c=IN IP4 0.0.0.0");
  if (auto mid = m.attribute("mid")) line(out, "a=mid:", *mid);
  if (isRtpProtocol(m.protocol)) line(out, "a=inactive");
}

}  // namespace

std::optional<std::string_view> SdpMedia::attribute(std::string_view key) const {
  return findAttribute(attributes, key);
}

std::vector<std::string_view> SdpMedia::allAttributes(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& a : attributes) {
    if (a.key == key) out.push_back(a.value);
  }
  return out;
}

std::string SdpMedia::mid() const {
  return std::string(attribute("mid").value_or(""));
}

// Works in two passes, since a=fmtp and a=rtcp-fb lines may come before the a=rtpmap line they
// belong to. The first finds the name and clock rate; the second collects the settings. Without a
// well-formed rtpmap the result is nullopt.
std::optional<SdpCodec> SdpMedia::codec(int payloadType) const {
  std::optional<SdpCodec> c;
  for (const auto& a : attributes) {
    if (a.key != "rtpmap") continue;
    int pt = 0;
    std::string_view rest;
    if (!splitPayloadType(a.value, pt, rest) || pt != payloadType) continue;
    // "<name>/<clock rate>[/<parameters>]"
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    std::string_view rate = rest.substr(slash + 1);
    std::string_view params;
    // "opus/48000/2" splits into the name "opus", the rate 48000 and the parameters "2";
    // "VP8/90000" leaves the parameters empty.
    if (auto s2 = rate.find('/'); s2 != std::string_view::npos) {
      params = rate.substr(s2 + 1);
      rate = rate.substr(0, s2);
    }
    SdpCodec out;
    out.payloadType = pt;
    out.name = std::string(rest.substr(0, slash));
    if (!parseNumber(rate, out.clockRate)) return std::nullopt;
    out.parameters = std::string(params);
    c = std::move(out);
    break;
  }
  if (!c) return std::nullopt;
  for (const auto& a : attributes) {
    int pt = 0;
    std::string_view rest;
    // Only the first non-empty fmtp for the payload type is kept, whereas feedback lines
    // accumulate, including those written for "*".
    if (a.key == "fmtp" && splitPayloadType(a.value, pt, rest) && pt == payloadType &&
        c->fmtp.empty()) {
      c->fmtp = std::string(rest);
    } else if (a.key == "rtcp-fb" && splitPayloadType(a.value, pt, rest) &&
               (pt == payloadType || pt == -1) && !rest.empty()) {
      c->feedback.emplace_back(rest);
    }
  }
  return c;
}

std::optional<std::string_view> SessionDescription::attribute(std::string_view key) const {
  return findAttribute(attributes, key);
}

// Looks in the section first and at session level second, so a section can override a value that
// the description gives for all.
std::optional<std::string_view> SessionDescription::transportAttribute(const SdpMedia& m,
                                                                       std::string_view key) const {
  if (auto v = m.attribute(key)) return v;
  return attribute(key);
}

// Reads the first BUNDLE group and skips groups with other semantics: "BUNDLE 0 1" gives "0" and
// "1". A group that names no mid gives the same empty list as no group, and createAnswer treats
// both as unbundled.
std::vector<std::string> SessionDescription::bundleMids() const {
  for (const auto& a : attributes) {
    if (a.key != "group") continue;
    auto parts = splitSpaces(a.value);
    if (parts.empty() || parts[0] != "BUNDLE") continue;
    std::vector<std::string> mids;
    for (std::size_t i = 1; i < parts.size(); ++i)
      mids.emplace_back(parts[i]);
    return mids;
  }
  return {};
}

Result<SessionDescription> parseSdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return makeError("session description too large");
  SessionDescription sd;
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line feed is accepted; `pos` then moves past the end and stops the
    // loop. Bare line feeds work as well as CRLF, because a trailing carriage return is cut off
    // below.
    if (end == std::string_view::npos) end = text.size();
    std::string_view ln = text.substr(pos, end - pos);
    pos = end + 1;
    if (!ln.empty() && ln.back() == '\r') ln.remove_suffix(1);
    if (ln.empty()) continue;
    // Each line needs a lower-case type letter followed by "=". Well-formed lines of types other
    // than v, m and a, such as o= or c=, pass this check and are then ignored.
    if (ln.size() < 2 || ln[1] != '=' || ln[0] < 'a' || ln[0] > 'z') {
      return makeError("malformed session description line");
    }
    char kind = ln[0];
    std::string_view value = ln.substr(2);
    if (first) {
      if (kind != 'v' || value != "0") return makeError("session description must start with v=0");
      first = false;
      continue;
    }
    if (kind == 'm') {
      // Checked before the section is added, so the list never grows past the limit, whatever the
      // text holds.
      if (sd.media.size() >= kMaxSdpMediaSections) return makeError("too many media sections");
      auto parts = splitSpaces(value);
      // The four parts are type, port, protocol and at least one format, so `formats` is never
      // empty in a parsed section.
      if (parts.size() < 4) return makeError("malformed media line");
      SdpMedia m;
      m.type = std::string(parts[0]);
      // The port may carry a count, as in "49170/2"; only the part before the slash is read.
      std::string_view port = parts[1].substr(0, parts[1].find('/'));
      if (!parseNumber(port, m.port)) return makeError("malformed media port");
      m.protocol = std::string(parts[2]);
      for (std::size_t i = 3; i < parts.size(); ++i)
        m.formats.emplace_back(parts[i]);
      sd.media.push_back(std::move(m));
    } else if (kind == 'a') {
      auto attr = parseAttribute(value);
      if (attr.key.empty()) return makeError("malformed attribute line");
      // Position decides the level: attributes before the first m= line belong to the session,
      // later ones to the latest section.
      if (sd.media.empty()) {
        sd.attributes.push_back(std::move(attr));
      } else {
        sd.media.back().attributes.push_back(std::move(attr));
      }
    }
  }
  if (first) return makeError("empty session description");
  return sd;
}

// The two levels are not merged. If the section has even one line with this key, the session's
// lines are left out, in keeping with transportAttribute.
std::vector<std::string_view> SessionDescription::allTransportAttributes(
    const SdpMedia& m, std::string_view key) const {
  auto lines = m.allAttributes(key);
  if (!lines.empty()) return lines;
  for (const auto& a : attributes) {
    if (a.key == key) lines.push_back(a.value);
  }
  return lines;
}

// Works in three passes: classify each section, choose the section or sections whose transport is
// used, then write the reply in the offer's order. The transport must be settled before writing,
// because the setup line depends on its role.
Result<Answer> createAnswer(const SessionDescription& offer, const AnswerParams& params) {
  if (offer.media.empty()) return makeError("offer has no media sections");
  const auto bundle = offer.bundleMids();
  const auto inBundle = [&](const std::string& mid) {
    return std::find(bundle.begin(), bundle.end(), mid) != bundle.end();
  };

  // What we do with each section: reject it, or answer it as data or as video.
  enum class Kind { Reject, Data, Video };
  // Everything starts as rejected, so a section that no branch below claims still gets its refusal
  // in the answer.
  std::vector<Kind> kinds(offer.media.size(), Kind::Reject);
  std::vector<std::optional<VideoSectionAnswer>> videos(offer.media.size());
  bool haveData = false;
  bool answeredVideo = false;
  std::size_t accepted = 0;
  for (std::size_t index = 0; index < offer.media.size(); ++index) {
    const SdpMedia& m = offer.media[index];
    const std::string mid = m.mid();
    // A bundle-only section has port 0 but is offered all the same (RFC 8843 section 6).
    const bool bundled = !mid.empty() && inBundle(mid);
    // A section without a mid is refused. If there is a group, so is a section outside it; port 0
    // is accepted only together with membership and the bundle-only mark.
    const bool usable = !mid.empty() && (bundle.empty() || bundled) &&
                        (m.port != 0 || (bundled && m.hasAttribute("bundle-only")));
    if (!usable) continue;
    if (isDataSection(m) && !haveData) {
      haveData = true;
      kinds[index] = Kind::Data;
    } else if (m.type == "video" && isRtpProtocol(m.protocol) && params.video != nullptr &&
               !answeredVideo) {
      // This fails the whole offer and not just the section, as our transport carries RTP and RTCP
      // together.
      if (!m.hasAttribute("rtcp-mux")) return makeError("offer without rtcp-mux");
      videos[index] = params.video->answerVideo(m);
      // Declining leaves `answeredVideo` false, so a later video section can still be taken.
      if (!videos[index]) continue;
      if (videos[index]->codecs.empty()) return makeError("video answer without codecs");
      kinds[index] = Kind::Video;
      answeredVideo = true;  // our one track goes in one video section only
    } else {
      continue;
    }
    ++accepted;
  }
  if (accepted == 0) return makeError("offer has no section we can accept");
  // Without a group, each section we accept keeps its own transport: a second agent serves
  // the second one.
  const bool unbundled = bundle.empty() && accepted > 1;
  // Past this check `params.unbundledIce` is known to be set whenever a second transport exists,
  // which the credential lines below rely on when they dereference it.
  if (unbundled && !params.unbundledIce) return makeError("offer without bundle");

  // The section whose transport we use: the first mid of the group that we accept (the
  // offerer-tagged one unless we reject it), or the first section without a group.
  std::vector<std::string> answerGroup;
  std::optional<std::size_t> transportIndex;
  std::optional<std::size_t> secondIndex;
  // Follows the group's order, not that of the m= lines: for "BUNDLE 1 0" with both accepted, the
  // section with mid "1" supplies the transport. A mid that is repeated enters our group once.
  for (const auto& mid : bundle) {
    for (std::size_t index = 0; index < offer.media.size(); ++index) {
      if (kinds[index] == Kind::Reject || offer.media[index].mid() != mid) continue;
      if (std::find(answerGroup.begin(), answerGroup.end(), mid) != answerGroup.end()) continue;
      answerGroup.push_back(mid);
      if (!transportIndex) transportIndex = index;
    }
  }
  if (bundle.empty()) {
    // The first accepted section fills `transportIndex` and the next `secondIndex`. At most one
    // data and one video section are accepted, so no third can overwrite the second.
    for (std::size_t index = 0; index < offer.media.size(); ++index) {
      if (kinds[index] == Kind::Reject) continue;
      (transportIndex ? secondIndex : transportIndex) = index;
    }
  }
  if (!transportIndex) return makeError("offer has no section we can accept");

  Answer answer;
  auto first = sectionTransport(offer, *transportIndex);
  if (!first) return first.error();
  answer.transport = std::move(*first);
  if (secondIndex) {
    auto second = sectionTransport(offer, *secondIndex);
    if (!second) return second.error();
    answer.unbundled = std::move(*second);
  }

  std::string body;
  for (std::size_t index = 0; index < offer.media.size(); ++index) {
    const SdpMedia& m = offer.media[index];
    const std::string mid = m.mid();
    if (kinds[index] == Kind::Reject) {
      rejectSection(body, m);
      continue;
    }
    const bool data = kinds[index] == Kind::Data;
    // An empty `secondIndex` compares unequal to each index, so in a bundled answer both sections
    // share `answer.transport`.
    const bool second = secondIndex == index;
    OfferTransport& t = second ? *answer.unbundled : answer.transport;
    if (data) {
      auto port = sctpPortOf(m);
      if (!port) return makeError("offer with a malformed sctp port");
      t.hasData = true;
      t.dataMid = mid;
      t.sctpPort = *port;
      t.legacySctp = !isModernDataSection(m);
      t.sctpMaxMessageSize = remoteMaxMessageSize(m);
      if (t.legacySctp) {
        line(body, "m=application 9 DTLS/SCTP ", std::to_string(kDefaultSctpPort));
      } else {
        // The offer's protocol is echoed, which keeps the UDP or TCP variant the peer asked for.
        line(body, "m=application 9 ", m.protocol, " webrtc-datachannel");
      }
    } else {
      t.hasVideo = true;
      std::string pts;
      for (const auto& c : videos[index]->codecs)
        pts.append(" ").append(std::to_string(c.payloadType));
      line(body, "m=video 9 ", m.protocol, pts);
    }
    line(body, "c=IN IP4 0.0.0.0");
    if (!data) line(body, "a=rtcp:9 IN IP4 0.0.0.0");
    // Each transport has its own ICE agent and so its own credentials, while the certificate
    // fingerprint below is the same for both.
    line(body, "a=ice-ufrag:", second ? params.unbundledIce->ufrag : params.iceUfrag);
    line(body, "a=ice-pwd:", second ? params.unbundledIce->pwd : params.icePwd);
    line(body, "a=ice-options:trickle");
    line(body, "a=fingerprint:", params.fingerprint);
    line(body, t.dtlsServer ? "a=setup:passive" : "a=setup:active");
    line(body, "a=mid:", mid);
    if (data) {
      const std::string port = std::to_string(kDefaultSctpPort);
      if (t.legacySctp) {
        line(body, "a=sctpmap:", port, " webrtc-datachannel 1024");
      } else {
        line(body, "a=sctp-port:", port);
      }
      // This is the limit on what we accept; the peer's own limit was stored in
      // `sctpMaxMessageSize` above. The two are independent and may differ.
      line(body, "a=max-message-size:", std::to_string(params.maxMessageSize));
      continue;
    }
    const VideoSectionAnswer& video = *videos[index];
    for (const auto& [id, uri] : video.extmaps)
      line(body, "a=extmap:", std::to_string(id), " " + uri);
    line(body, "a=", video.direction);
    if (!video.msid.empty()) line(body, "a=msid:", video.msid);
    line(body, "a=rtcp-mux");
    // Reduced-size RTCP needs both sides to agree, so it is confirmed only if the offer has it
    // too.
    if (video.rtcpReducedSize && m.hasAttribute("rtcp-rsize")) line(body, "a=rtcp-rsize");
    for (const auto& c : video.codecs) {
      std::string pt = std::to_string(c.payloadType);
      std::string map = c.name + "/" + std::to_string(c.clockRate);
      if (!c.parameters.empty()) map += "/" + c.parameters;
      line(body, "a=rtpmap:", pt + " ", map);
      for (const auto& fb : c.feedback)
        line(body, "a=rtcp-fb:", pt + " ", fb);
      if (!c.fmtp.empty()) line(body, "a=fmtp:", pt + " ", c.fmtp);
    }
    // An ssrc of 0 means there is no stream to announce, and the cname is then left out as well.
    if (video.ssrc != 0) {
      line(body, "a=ssrc:", std::to_string(video.ssrc), " cname:" + video.cname);
      if (!video.msid.empty()) {
        line(body, "a=ssrc:", std::to_string(video.ssrc), " msid:" + video.msid);
      }
    }
  }

  std::string& out = answer.sdp;
  line(out, "v=0");
  line(out, "o=- ", randomDigits(18), " 2 IN IP4 127.0.0.1");
  line(out, "s=-");
  line(out, "t=0 0");
  // Lists only accepted mids, since a refused section must not stay in the group. Without a group
  // in the offer the line is omitted.
  if (!answerGroup.empty()) {
    std::string group = "a=group:BUNDLE";
    for (const auto& mid : answerGroup)
      group.append(" ").append(mid);
    line(out, group);
  }
  if (offer.attribute("extmap-allow-mixed")) line(out, "a=extmap-allow-mixed");
  line(out, "a=msid-semantic: WMS");
  out += body;
  return answer;
}

// Tells whether a trickled candidate belongs to `transport` by comparing ICE user fragments. The
// mid takes precedence, and the index counts only if the mid is empty. A candidate whose section
// cannot be found, or has no fragment, is let through.
bool candidateForTransport(const SessionDescription& offer, const OfferTransport& transport,
                           std::string_view mid, std::optional<int> mLineIndex) {
  const SdpMedia* named = nullptr;
  if (!mid.empty()) {
    for (const auto& m : offer.media) {
      if (m.mid() == mid) named = &m;
    }
  } else if (mLineIndex && *mLineIndex >= 0 &&
             static_cast<std::size_t>(*mLineIndex) < offer.media.size()) {
    named = &offer.media[static_cast<std::size_t>(*mLineIndex)];
  }
  if (named == nullptr) return true;
  auto ufrag = offer.transportAttribute(*named, "ice-ufrag");
  return !ufrag || *ufrag == transport.iceUfrag;
}

namespace {

// The codecs of our receive-only video section, preferred first: what a screen-sharing peer of
// ours encodes.
constexpr const DefaultVideoFormat* kOfferedVideo[] = {&kDefaultVideoFormats[1],
                                                       &kDefaultVideoFormats[0]};
constexpr const char* kOfferedFeedback[] = {"goog-remb", "transport-cc", "ccm fir", "nack",
                                            "nack pli"};
// The first two extensions carry what the feedback types above work from: send times for goog-remb
// and transport-wide sequence numbers for transport-cc. The ids are what the peer writes in its
// RTP headers, so they must be unique.
constexpr std::pair<int, const char*> kOfferedExtmaps[] = {
    {2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"},
    {4, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
    {9, "urn:ietf:params:rtp-hdrext:sdes:mid"},
};

// Written identically into each section of our offer because they share one transport. "actpass"
// leaves the DTLS role to the peer, and readAnswer derives ours from its choice.
void transportLines(std::string& out, const OfferParams& params) {
  line(out, "c=IN IP4 0.0.0.0");
  line(out, "a=ice-ufrag:", params.iceUfrag);
  line(out, "a=ice-pwd:", params.icePwd);
  line(out, "a=ice-options:trickle");
  line(out, "a=fingerprint:", params.fingerprint);
  line(out, "a=setup:actpass");
}

}  // namespace

// With video the mids are "0" for video and "1" for data; without it data takes "0". The data
// section is always present and last, and readAnswer depends on both facts.
Offer createOffer(const OfferParams& params) {
  Offer offer;
  std::string body;
  std::string mids;
  int index = 0;
  if (params.receiveVideo) {
    std::string pts;
    for (const DefaultVideoFormat* f : kOfferedVideo)
      pts.append(" ").append(std::to_string(f->payloadType));
    line(body, "m=video 9 UDP/TLS/RTP/SAVPF", pts);
    transportLines(body, params);
    line(body, "a=rtcp:9 IN IP4 0.0.0.0");
    line(body, "a=mid:0");
    for (const auto& [id, uri] : kOfferedExtmaps)
      line(body, "a=extmap:", std::to_string(id), std::string(" ") + uri);
    line(body, "a=recvonly");
    line(body, "a=rtcp-mux");
    line(body, "a=rtcp-rsize");
    for (const DefaultVideoFormat* f : kOfferedVideo) {
      const std::string pt = std::to_string(f->payloadType);
      const RtpCodecCapability c = defaultCapability(*f);
      line(body, "a=rtpmap:", pt + " ",
           std::string(media::info(f->codec).sdpName) + "/" + std::to_string(c.clockRate));
      for (const char* fb : kOfferedFeedback)
        line(body, "a=rtcp-fb:", pt + " ", fb);
      if (!c.sdpFmtpLine.empty()) line(body, "a=fmtp:", pt + " ", c.sdpFmtpLine);
    }
    offer.bundleMid = "0";
    mids = " 0";
    ++index;
  }
  offer.dataMid = std::to_string(index);
  // The bundle's first mid is the video section's if there is one, and otherwise the data
  // section's.
  if (offer.bundleMid.empty()) offer.bundleMid = offer.dataMid;
  mids.append(" ").append(offer.dataMid);
  line(body, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  transportLines(body, params);
  line(body, "a=mid:", offer.dataMid);
  line(body, "a=sctp-port:5000");
  line(body, "a=max-message-size:", std::to_string(params.maxMessageSize));

  std::string& out = offer.sdp;
  line(out, "v=0");
  line(out, "o=- ", randomDigits(18), " 2 IN IP4 127.0.0.1");
  line(out, "s=-");
  line(out, "t=0 0");
  line(out, "a=group:BUNDLE", mids);
  line(out, "a=msid-semantic: WMS");
  out += body;
  return offer;
}

Result<AnswerTransport> readAnswer(const SessionDescription& answer, const Offer& offer) {
  // A data mid of "0" shows that no video was offered, so one section is expected; otherwise two.
  const std::size_t expected = offer.dataMid == "0" ? 1 : 2;
  if (answer.media.size() != expected) return makeError("answer does not match the offer");
  AnswerTransport result;
  OfferTransport& t = result.transport;
  bool haveTransport = false;
  std::string setupRole;
  for (std::size_t index = 0; index < answer.media.size(); ++index) {
    const SdpMedia& m = answer.media[index];
    const bool data = index + 1 == answer.media.size();
    if (m.type != (data ? "application" : "video")) {
      return makeError("answer does not match the offer");
    }
    // A refused section is skipped before its mid and transport are checked, as it need not carry
    // them.
    if (m.port == 0) continue;  // rejected
    const std::string mid = m.mid();
    if (mid != (data ? offer.dataMid : offer.bundleMid)) {
      return makeError("answer does not match the offer");
    }
    if (data && !isDataSection(m)) return makeError("answer's data section is not SCTP");
    OfferTransport section;
    if (auto s = readIceAndFingerprint(answer, m, "answer", section); !s) return s.error();
    auto setup = answer.transportAttribute(m, "setup");
    // An answer has to settle the role, so "actpass" is as unusable here as a missing attribute.
    if (!setup || (*setup != "active" && *setup != "passive")) {
      return makeError("answer without a setup role of active or passive");
    }
    // The first accepted section supplies the transport and the candidates. If video was refused,
    // that is the data section.
    if (!haveTransport) {
      haveTransport = true;
      t.iceUfrag = section.iceUfrag;
      t.icePwd = section.icePwd;
      t.fingerprintAlgorithm = section.fingerprintAlgorithm;
      t.fingerprint = section.fingerprint;
      t.bundleMid = mid;
      t.bundleIndex = static_cast<int>(index);
      setupRole = std::string(*setup);
      describedCandidates(m, t);
    } else if (t.iceUfrag != section.iceUfrag || t.icePwd != section.icePwd ||
               t.fingerprint != section.fingerprint || setupRole != *setup) {
      return makeError("bundled sections with different transports");
    }
    if (data) {
      auto port = sctpPortOf(m);
      if (!port) return makeError("answer with a malformed sctp port");
      t.hasData = true;
      t.dataMid = mid;
      t.sctpPort = *port;
      t.legacySctp = !isModernDataSection(m);
      t.sctpMaxMessageSize = remoteMaxMessageSize(m);
    }
  }
  if (!haveTransport) return makeError("answer accepts no section");
  // The peer being "active" means that it starts the handshake, which makes us the server;
  // "passive" makes us the client.
  result.weAreDtlsServer = setupRole == "active";
  return result;
}

}  // namespace kelto::rtc
