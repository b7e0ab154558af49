// Session descriptions: a parser that keeps what offer/answer needs, the answer we give to a
// browser's offer, and our own offer with the reading of its answer.
//
// The parser is a pure function over text. It accepts "\r\n" and "\n" line ends, requires the
// first line to be "v=0", every other non-empty line to be "<letter>=<value>", and every media
// line to carry a media type, a port, a protocol and at least one format. Attributes are kept
// in document order, at session level or in the media section they belong to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/parse/candidate.h"

namespace kelto::rtc {

// One "a=" line: "a=key" or "a=key:value".
struct SdpAttribute {
  std::string key;
  std::string value;
};

// A payload type of one media section with its rtpmap, fmtp and rtcp-fb attributes.
struct SdpCodec {
  int payloadType = 0;
  std::string name;  // encoding name as written, e.g. "VP8", "H264"
  std::uint32_t clockRate = 0;
  std::string parameters;  // encoding parameters after the clock rate (audio channels), or empty
  std::string fmtp;        // the fmtp line's value after the payload type, or empty
  std::vector<std::string> feedback;  // rtcp-fb values for this payload type (and for "*")
};

struct SdpMedia {
  std::string type;  // "video", "audio", "application", ...
  std::uint16_t port = 0;
  std::string protocol;  // e.g. "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats;
  std::vector<SdpAttribute> attributes;

  // The value of the first attribute with this key, if any.
  std::optional<std::string_view> attribute(std::string_view key) const;
  bool hasAttribute(std::string_view key) const { return attribute(key).has_value(); }
  std::vector<std::string_view> allAttributes(std::string_view key) const;
  std::string mid() const;
  // The codec of a payload type, from this section's rtpmap/fmtp/rtcp-fb lines; none when
  // the section has no rtpmap for it.
  std::optional<SdpCodec> codec(int payloadType) const;
};

struct SessionDescription {
  std::vector<SdpAttribute> attributes;  // session-level attributes
  std::vector<SdpMedia> media;

  std::optional<std::string_view> attribute(std::string_view key) const;
  // A media-level attribute, falling back to the session level (ICE credentials, fingerprint).
  std::optional<std::string_view> transportAttribute(const SdpMedia& m, std::string_view key) const;
  // Every line of a media-level attribute or, when the section has none, of the session level.
  std::vector<std::string_view> allTransportAttributes(const SdpMedia& m,
                                                       std::string_view key) const;
  // The mids of the first "a=group:BUNDLE" line.
  std::vector<std::string> bundleMids() const;
};

// Upper bounds that keep hostile input small (a browser's offer is a few KiB).
inline constexpr std::size_t kMaxSdpBytes = 128 * 1024;
inline constexpr std::size_t kMaxSdpMediaSections = 64;

Result<SessionDescription> parseSdp(std::string_view text);

// The answer's video section, produced by the media part of the stack for an offered video
// section. Everything here is rendered in the order given.
struct VideoSectionAnswer {
  std::vector<SdpCodec> codecs;                      // payload types we send, in order
  std::vector<std::pair<int, std::string>> extmaps;  // (id as offered, URI)
  std::string direction = "sendonly";
  std::string msid;        // "stream track", or empty
  std::uint32_t ssrc = 0;  // 0: no a=ssrc line
  std::string cname;
  bool rtcpReducedSize = false;
};

// Fills the video section of an answer: asked for each usable video section of the offer in
// turn until it accepts one; returning none rejects the section (port 0), and so are the video
// sections after the one it accepted.
class VideoAnswerer {
 public:
  virtual ~VideoAnswerer() = default;
  virtual std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) = 0;
};

// Our side of one ICE transport.
struct LocalIce {
  std::string ufrag;
  std::string pwd;
};

struct AnswerParams {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // "sha-256 AB:CD:..."
  std::uint32_t maxMessageSize = 262144;
  VideoAnswerer* video = nullptr;  // none: video sections are rejected
  // A second ICE agent's credentials, for an offer without BUNDLE that leaves us two sections
  // (video and data), each on a transport of its own. None: such an offer is refused.
  std::optional<LocalIce> unbundledIce;
};

// What the offer asks of one transport of ours: the transport of one section (see
// createAnswer), whose ICE credentials, fingerprint, setup role and candidates apply to every
// section it carries.
struct OfferTransport {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprintAlgorithm;                 // lower case, e.g. "sha-256"
  std::string fingerprint;                          // upper-case hex with colons
  std::string bundleMid;                            // the mid of the section whose transport we use
  int bundleIndex = 0;                              // its m-line index
  std::optional<std::uint32_t> sctpMaxMessageSize;  // set when a data section is accepted
  bool hasVideo = false;                            // it carries the accepted video section
  bool hasData = false;
  std::string dataMid;
  std::uint16_t sctpPort = 5000;  // the peer's SCTP port
  // The data section is in the older form ("DTLS/SCTP <port>" with a=sctpmap).
  bool legacySctp = false;
  // Our DTLS role: the server when the peer takes the client's (setup:active in an offer).
  bool dtlsServer = false;
  // The candidates written in that section, those ICE can use (mDNS names left out), and
  // whether the peer said it has no more.
  std::vector<IceCandidate> candidates;
  bool endOfCandidates = false;
};

struct Answer {
  std::string sdp;
  OfferTransport transport;
  // An offer without BUNDLE: the transport of the second section we accept, on our second
  // agent (AnswerParams::unbundledIce).
  std::optional<OfferTransport> unbundled;
};

// Checks an offer for what our transport supports and writes the answer. Sections we do not
// use (audio, unknown types, other protocols, a second data section) are rejected with port 0.
//
// Under a BUNDLE group (RFC 8843) every section we accept shares one transport: that of the
// first mid of the group whose section we accept, the offerer-tagged section unless we reject
// it. The other sections' ICE credentials, fingerprints, setup roles, ports and candidates are
// ignored. Without a group each accepted section keeps its own transport: the first one ours,
// the second (if any) that of `unbundledIce`. Each transport attribute may also stand at
// session level.
// Of several fingerprints the strongest supported one is kept (sha-512, sha-384, sha-256,
// sha-224, sha-1). setup:actpass or passive makes us active (the DTLS client), setup:active
// passive. RTP sections need rtcp-mux. A data section is "UDP/DTLS/SCTP webrtc-datachannel"
// with a=sctp-port, or the older "DTLS/SCTP <port>" with a=sctpmap, and is answered in its form.
Result<Answer> createAnswer(const SessionDescription& offer, const AnswerParams& params);

// Whether a trickled candidate naming this mid or m-line index (either may be absent) belongs
// to the transport we use: false only for a section of the offer whose own ICE credentials
// differ from that transport's (a transport the BUNDLE group left unused).
bool candidateForTransport(const SessionDescription& offer, const OfferTransport& transport,
                           std::string_view mid, std::optional<int> mLineIndex);

struct OfferParams {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // "sha-256 AB:CD:..."
  std::uint32_t maxMessageSize = 262144;
  // Adds a receive-only video section (mid "0", before the data section) offering VP8 and
  // H.264 (packetization-mode 1, constrained baseline), which a screen-sharing peer needs.
  bool receiveVideo = false;
};

struct Offer {
  std::string sdp;
  std::string bundleMid;  // the mid of the first section, which carries the candidates
  int bundleIndex = 0;
  std::string dataMid;
};

// Our offer: a data section (and the video section when asked), bundled, setup:actpass.
Offer createOffer(const OfferParams& params);

// What the answer to our offer asks of our transport. `transport` is filled as for an offer:
// the peer's ICE credentials and fingerprint, the first accepted section as bundle.
struct AnswerTransport {
  OfferTransport transport;
  // setup:active makes the peer the DTLS client and us the server; setup:passive the reverse.
  bool weAreDtlsServer = true;
};

// Checks an answer to `offer` (as created by createOffer): the same sections in the same
// order, one transport for every accepted section, a setup role of active or passive, and a
// fingerprint. A data section answered with port 0 leaves hasData false.
Result<AnswerTransport> readAnswer(const SessionDescription& answer, const Offer& offer);

}  // namespace kelto::rtc
