/*
 * Turns session description text into sections with their attributes, then answers questions about
 * them. parseSdp keeps attributes as plain key and value pairs in document order; codecs, the
 * BUNDLE group and transport values are worked out from them at each call. Lookups that return
 * string views point into the description's own strings, so it must outlive them and stay
 * unchanged meanwhile.
 */
#include "rtc/parse/sdp.h"

#include "rtc/parse/sdp_lines.h"

namespace kelto::rtc {
namespace {

using sdp_lines::parseNumber;
using sdp_lines::splitSpaces;

// Only the first colon splits, so "fingerprint:sha-256 AB:CD" keeps the colons of its value. "key"
// and "key:" both end up with an empty value.
SdpAttribute parseAttribute(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return {std::string(v), {}};
  return {std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

// A flag such as "rtcp-mux" is found with an empty value, which differs from none; callers test
// presence that way.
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
  // Without a space, sp is npos and the head is the whole text, leaving rest empty. "96 nack pli"
  // gives 96 and "nack pli".
  std::string_view head = v.substr(0, sp);
  if (head != "*" && !parseNumber(head, pt)) return false;
  // The wildcard becomes -1, which codec() takes as a match for every payload type in rtcp-fb
  // lines.
  if (head == "*") pt = -1;
  rest = sp == std::string_view::npos ? std::string_view() : v.substr(sp + 1);
  return true;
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
  // A section without a mid gives an empty string, which answering treats as not usable.
  return std::string(attribute("mid").value_or(""));
}

// Works in two passes, as fmtp and rtcp-fb lines may stand before the rtpmap they belong to. The
// first finds the rtpmap, the second collects the rest. "opus/48000/2" gives the name "opus",
// clock rate 48000 and parameters "2".
std::optional<SdpCodec> SdpMedia::codec(int payloadType) const {
  std::optional<SdpCodec> c;
  for (const auto& a : attributes) {
    if (a.key != "rtpmap") continue;
    int pt = 0;
    std::string_view rest;
    if (!splitPayloadType(a.value, pt, rest) || pt != payloadType) continue;
    // "<name>/<clock rate>[/<parameters>]"
    auto slash = rest.find('/');
    // A malformed rtpmap for this payload type ends the search with none; a later one is not
    // tried.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    std::string_view rate = rest.substr(slash + 1);
    std::string_view params;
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
    // The first non-empty fmtp value is kept and later ones are ignored, while feedback entries
    // add up in document order.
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

std::optional<std::string_view> SessionDescription::transportAttribute(const SdpMedia& m,
                                                                       std::string_view key) const {
  // A value in the section wins even when it is empty, because presence is what is tested.
  if (auto v = m.attribute(key)) return v;
  return attribute(key);
}

// "BUNDLE 0 1" gives "0" and "1"; groups with other semantics are skipped. An empty result is what
// callers read as an offer without bundling.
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
    if (end == std::string_view::npos) end = text.size();
    std::string_view ln = text.substr(pos, end - pos);
    // For a last line without a newline this passes the end of the text, which stops the loop.
    pos = end + 1;
    if (!ln.empty() && ln.back() == '\r') ln.remove_suffix(1);
    if (ln.empty()) continue;
    // The length test comes first so that reading ln[1] stays in range. Line types not used below
    // still have to pass this form check before they are dropped.
    if (ln.size() < 2 || ln[1] != '=' || ln[0] < 'a' || ln[0] > 'z') {
      return makeError("malformed session description line");
    }
    char kind = ln[0];
    std::string_view value = ln.substr(2);
    // Blank lines before the version line have already been skipped, so it need only be the first
    // non-empty one.
    if (first) {
      if (kind != 'v' || value != "0") return makeError("session description must start with v=0");
      first = false;
      continue;
    }
    if (kind == 'm') {
      // Checked before the section is added, so the list never grows past the limit.
      if (sd.media.size() >= kMaxSdpMediaSections) return makeError("too many media sections");
      auto parts = splitSpaces(value);
      if (parts.size() < 4) return makeError("malformed media line");
      SdpMedia m;
      m.type = std::string(parts[0]);
      // A port may carry a count, as in "5000/2"; only the part before the slash is kept.
      std::string_view port = parts[1].substr(0, parts[1].find('/'));
      if (!parseNumber(port, m.port)) return makeError("malformed media port");
      m.protocol = std::string(parts[2]);
      for (std::size_t i = 3; i < parts.size(); ++i)
        m.formats.emplace_back(parts[i]);
      sd.media.push_back(std::move(m));
    } else if (kind == 'a') {
      auto attr = parseAttribute(value);
      if (attr.key.empty()) return makeError("malformed attribute line");
      // Position decides the owner: attributes before the first m= line are session-level, and
      // later ones belong to the latest section.
      if (sd.media.empty()) {
        sd.attributes.push_back(std::move(attr));
      } else {
        sd.media.back().attributes.push_back(std::move(attr));
      }
    }
  }
  // Reached with the flag still set when the text is empty or holds nothing but blank lines.
  if (first) return makeError("empty session description");
  return sd;
}

std::vector<std::string_view> SessionDescription::allTransportAttributes(
    const SdpMedia& m, std::string_view key) const {
  // The levels are not merged: a single line in the section hides all session-level lines with
  // that key. Two session fingerprints, for example, are returned only if the section has none.
  auto lines = m.allAttributes(key);
  if (!lines.empty()) return lines;
  for (const auto& a : attributes) {
    if (a.key == key) lines.push_back(a.value);
  }
  return lines;
}

}  // namespace kelto::rtc
