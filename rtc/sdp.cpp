#include "rtc/sdp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace kelto::rtc {
namespace {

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

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

SdpAttribute parseAttribute(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return {std::string(v), {}};
  return {std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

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
  if (head != "*" && !parseNumber(head, pt)) return false;
  if (head == "*") pt = -1;
  rest = sp == std::string_view::npos ? std::string_view() : v.substr(sp + 1);
  return true;
}

std::string randomDigits(std::size_t n) {
  unsigned char buf[32];
  n = std::min(n, sizeof buf);
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) std::fill(buf, buf + n, 7);
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>('0' + buf[i] % 10));
  if (s[0] == '0') s[0] = '1';
  return s;
}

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

bool isDataSection(const SdpMedia& m) {
  return m.type == "application" && m.protocol.find("DTLS/SCTP") != std::string_view::npos &&
         std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") != m.formats.end();
}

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
  if (auto v = m.attribute(key)) return v;
  return attribute(key);
}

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
    pos = end + 1;
    if (!ln.empty() && ln.back() == '\r') ln.remove_suffix(1);
    if (ln.empty()) continue;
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
      if (sd.media.size() >= kMaxSdpMediaSections) return makeError("too many media sections");
      auto parts = splitSpaces(value);
      if (parts.size() < 4) return makeError("malformed media line");
      SdpMedia m;
      m.type = std::string(parts[0]);
      std::string_view port = parts[1].substr(0, parts[1].find('/'));
      if (!parseNumber(port, m.port)) return makeError("malformed media port");
      m.protocol = std::string(parts[2]);
      for (std::size_t i = 3; i < parts.size(); ++i)
        m.formats.emplace_back(parts[i]);
      sd.media.push_back(std::move(m));
    } else if (kind == 'a') {
      auto attr = parseAttribute(value);
      if (attr.key.empty()) return makeError("malformed attribute line");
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

Result<Answer> createAnswer(const SessionDescription& offer, const AnswerParams& params) {
  if (offer.media.empty()) return makeError("offer has no media sections");
  auto bundle = offer.bundleMids();

  Answer answer;
  OfferTransport& t = answer.transport;
  std::string body;
  std::vector<std::string> acceptedMids;
  bool haveTransport = false;
  bool answeredVideo = false;  // our one track goes in one video section only

  for (std::size_t index = 0; index < offer.media.size(); ++index) {
    const SdpMedia& m = offer.media[index];
    const std::string mid = m.mid();
    bool usable = m.port != 0 && !mid.empty() &&
                  (bundle.empty() || std::find(bundle.begin(), bundle.end(), mid) != bundle.end());

    std::optional<VideoSectionAnswer> video;
    bool data = false;
    if (usable && isDataSection(m) && !t.hasData) {
      data = true;
    } else if (usable && m.type == "video" && isRtpProtocol(m.protocol) &&
               params.video != nullptr && !answeredVideo) {
      if (!m.hasAttribute("rtcp-mux")) return makeError("offer without rtcp-mux");
      video = params.video->answerVideo(m);
      answeredVideo = video.has_value();
    }
    if (!data && !video) {
      rejectSection(body, m);
      continue;
    }

    auto ufrag = offer.transportAttribute(m, "ice-ufrag");
    auto pwd = offer.transportAttribute(m, "ice-pwd");
    auto fp = offer.transportAttribute(m, "fingerprint");
    auto setup = offer.transportAttribute(m, "setup");
    if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) {
      return makeError("offer without ice credentials");
    }
    if (!fp) return makeError("offer without fingerprint");
    auto fpParts = splitSpaces(*fp);
    if (fpParts.size() != 2) return makeError("malformed fingerprint");
    if (setup && *setup != "actpass" && *setup != "passive") {
      return makeError("offer does not let us take the active role");
    }
    std::string alg;
    for (char c : fpParts[0])
      alg.push_back(utf8::asciiLower(c));
    std::string hex;
    for (char c : fpParts[1])
      hex.push_back(static_cast<char>(std::toupper(c)));
    if (!haveTransport) {
      haveTransport = true;
      t.iceUfrag = std::string(*ufrag);
      t.icePwd = std::string(*pwd);
      t.fingerprintAlgorithm = alg;
      t.fingerprint = hex;
      t.bundleMid = mid;
      t.bundleIndex = static_cast<int>(index);
    } else if (t.iceUfrag != *ufrag || t.icePwd != *pwd || t.fingerprint != hex) {
      return makeError("bundled sections with different transports");
    }
    acceptedMids.push_back(mid);

    if (data) {
      t.hasData = true;
      t.dataMid = mid;
      t.sctpMaxMessageSize = remoteMaxMessageSize(m);
      line(body, "m=application 9 ", m.protocol, " webrtc-datachannel");
    } else {
      std::string pts;
      for (const auto& c : video->codecs)
        pts.append(" ").append(std::to_string(c.payloadType));
      if (video->codecs.empty()) return makeError("video answer without codecs");
      line(body, "m=video 9 ", m.protocol, pts);
    }
    line(body, "c=IN IP4 0.0.0.0");
    if (!data) line(body, "a=rtcp:9 IN IP4 0.0.0.0");
    line(body, "a=ice-ufrag:", params.iceUfrag);
    line(body, "a=ice-pwd:", params.icePwd);
    line(body, "a=ice-options:trickle");
    line(body, "a=fingerprint:", params.fingerprint);
    line(body, "a=setup:active");
    line(body, "a=mid:", mid);
    if (data) {
      line(body, "a=sctp-port:5000");
      line(body, "a=max-message-size:", std::to_string(params.maxMessageSize));
      continue;
    }
    for (const auto& [id, uri] : video->extmaps)
      line(body, "a=extmap:", std::to_string(id), " " + uri);
    line(body, "a=", video->direction);
    if (!video->msid.empty()) line(body, "a=msid:", video->msid);
    line(body, "a=rtcp-mux");
    if (video->rtcpReducedSize && m.hasAttribute("rtcp-rsize")) line(body, "a=rtcp-rsize");
    for (const auto& c : video->codecs) {
      std::string pt = std::to_string(c.payloadType);
      std::string map = c.name + "/" + std::to_string(c.clockRate);
      if (!c.parameters.empty()) map += "/" + c.parameters;
      line(body, "a=rtpmap:", pt + " ", map);
      for (const auto& fb : c.feedback)
        line(body, "a=rtcp-fb:", pt + " ", fb);
      if (!c.fmtp.empty()) line(body, "a=fmtp:", pt + " ", c.fmtp);
    }
    if (video->ssrc != 0) {
      line(body, "a=ssrc:", std::to_string(video->ssrc), " cname:" + video->cname);
      if (!video->msid.empty()) {
        line(body, "a=ssrc:", std::to_string(video->ssrc), " msid:" + video->msid);
      }
    }
  }
  if (!haveTransport) return makeError("offer has no section we can accept");
  if (bundle.empty() && acceptedMids.size() > 1) return makeError("offer without bundle");

  std::string& out = answer.sdp;
  line(out, "v=0");
  line(out, "o=- ", randomDigits(18), " 2 IN IP4 127.0.0.1");
  line(out, "s=-");
  line(out, "t=0 0");
  if (!bundle.empty()) {
    std::string group = "a=group:BUNDLE";
    for (const auto& mid : acceptedMids)
      group.append(" ").append(mid);
    line(out, group);
  }
  if (offer.attribute("extmap-allow-mixed")) line(out, "a=extmap-allow-mixed");
  line(out, "a=msid-semantic: WMS");
  out += body;
  return answer;
}

namespace {

// The codecs of our receive-only video section: what a screen-sharing peer of ours encodes.
struct OfferedVideoCodec {
  int payloadType;
  const char* name;
  const char* fmtp;
};
constexpr OfferedVideoCodec kOfferedVideo[] = {
    {102, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
    {96, "VP8", ""},
};
constexpr const char* kOfferedFeedback[] = {"goog-remb", "transport-cc", "ccm fir", "nack",
                                            "nack pli"};
constexpr std::pair<int, const char*> kOfferedExtmaps[] = {
    {2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"},
    {4, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
    {9, "urn:ietf:params:rtp-hdrext:sdes:mid"},
};

void transportLines(std::string& out, const OfferParams& params) {
  line(out, "c=IN IP4 0.0.0.0");
  line(out, "a=ice-ufrag:", params.iceUfrag);
  line(out, "a=ice-pwd:", params.icePwd);
  line(out, "a=ice-options:trickle");
  line(out, "a=fingerprint:", params.fingerprint);
  line(out, "a=setup:actpass");
}

}  // namespace

Offer createOffer(const OfferParams& params) {
  Offer offer;
  std::string body;
  std::string mids;
  int index = 0;
  if (params.receiveVideo) {
    std::string pts;
    for (const auto& c : kOfferedVideo)
      pts.append(" ").append(std::to_string(c.payloadType));
    line(body, "m=video 9 UDP/TLS/RTP/SAVPF", pts);
    transportLines(body, params);
    line(body, "a=rtcp:9 IN IP4 0.0.0.0");
    line(body, "a=mid:0");
    for (const auto& [id, uri] : kOfferedExtmaps)
      line(body, "a=extmap:", std::to_string(id), std::string(" ") + uri);
    line(body, "a=recvonly");
    line(body, "a=rtcp-mux");
    line(body, "a=rtcp-rsize");
    for (const auto& c : kOfferedVideo) {
      std::string pt = std::to_string(c.payloadType);
      line(body, "a=rtpmap:", pt + " ", std::string(c.name) + "/90000");
      for (const char* fb : kOfferedFeedback)
        line(body, "a=rtcp-fb:", pt + " ", fb);
      if (*c.fmtp != '\0') line(body, "a=fmtp:", pt + " ", c.fmtp);
    }
    offer.bundleMid = "0";
    mids = " 0";
    ++index;
  }
  offer.dataMid = std::to_string(index);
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
    if (m.port == 0) continue;  // rejected
    const std::string mid = m.mid();
    if (mid != (data ? offer.dataMid : offer.bundleMid)) {
      return makeError("answer does not match the offer");
    }
    if (data && !isDataSection(m)) return makeError("answer's data section is not SCTP");
    auto ufrag = answer.transportAttribute(m, "ice-ufrag");
    auto pwd = answer.transportAttribute(m, "ice-pwd");
    auto fp = answer.transportAttribute(m, "fingerprint");
    auto setup = answer.transportAttribute(m, "setup");
    if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) {
      return makeError("answer without ice credentials");
    }
    if (!fp) return makeError("answer without fingerprint");
    if (!setup || (*setup != "active" && *setup != "passive")) {
      return makeError("answer without a setup role of active or passive");
    }
    auto fpParts = splitSpaces(*fp);
    if (fpParts.size() != 2) return makeError("malformed fingerprint");
    std::string alg;
    for (char c : fpParts[0])
      alg.push_back(utf8::asciiLower(c));
    std::string hex;
    for (char c : fpParts[1])
      hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (!haveTransport) {
      haveTransport = true;
      t.iceUfrag = std::string(*ufrag);
      t.icePwd = std::string(*pwd);
      t.fingerprintAlgorithm = alg;
      t.fingerprint = hex;
      t.bundleMid = mid;
      t.bundleIndex = static_cast<int>(index);
      setupRole = std::string(*setup);
    } else if (t.iceUfrag != *ufrag || t.icePwd != *pwd || t.fingerprint != hex ||
               setupRole != *setup) {
      return makeError("bundled sections with different transports");
    }
    if (data) {
      t.hasData = true;
      t.dataMid = mid;
      t.sctpMaxMessageSize = remoteMaxMessageSize(m);
    }
  }
  if (!haveTransport) return makeError("answer accepts no section");
  result.weAreDtlsServer = setupRole == "active";
  return result;
}

}  // namespace kelto::rtc
