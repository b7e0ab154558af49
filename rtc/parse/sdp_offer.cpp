// Our offer, and the reading of the answer to it.
#include <string>

#include "rtc/parse/rtp_codec.h"
#include "rtc/parse/sdp.h"
#include "rtc/parse/sdp_lines.h"
#include "rtc/parse/sdp_transport.h"

namespace kelto::rtc {
namespace {

using sdp_lines::line;
using sdp_lines::writeIceAndFingerprint;
using sdp_lines::writeSessionStart;
using sdp_transport::isDataSection;
using sdp_transport::readCandidates;
using sdp_transport::readDataSection;
using sdp_transport::readIceAndFingerprint;

// The codecs of our receive-only video section, preferred first: what a screen-sharing peer of
// ours encodes.
constexpr const DefaultVideoFormat* kOfferedVideo[] = {&kDefaultVideoFormats[1],
                                                       &kDefaultVideoFormats[0]};
constexpr const char* kOfferedFeedback[] = {"goog-remb", "transport-cc", "ccm fir", "nack",
                                            "nack pli"};
constexpr std::pair<int, const char*> kOfferedExtmaps[] = {
    {2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"},
    {4, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"},
    {9, "urn:ietf:params:rtp-hdrext:sdes:mid"},
};

// Goes into both kinds of section, so each repeats the same credentials. As the offerer we leave
// the DTLS role open with actpass, and the answer settles it.
void transportLines(std::string& out, const OfferParams& params) {
  line(out, "c=IN IP4 0.0.0.0");
  writeIceAndFingerprint(out, params.iceUfrag, params.icePwd, params.fingerprint);
  line(out, "a=setup:actpass");
}

}  // namespace

// Builds the sections in body first, because the BUNDLE line above them needs their mids. With
// video the mids are 0 and 1, which gives "a=group:BUNDLE 0 1"; without it the data section is 0
// and stands alone.
Offer createOffer(const OfferParams& params) {
  Offer offer;
  std::string body;
  std::string mids;
  int index = 0;
  if (params.receiveVideo) {
    std::string pts;
    // Each payload type brings its own leading space, so the list can follow the protocol
    // directly.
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
    // The first section carries the transport of the whole bundle, and our candidates go out under
    // its mid.
    offer.bundleMid = "0";
    mids = " 0";
    ++index;
  }
  offer.dataMid = std::to_string(index);
  // Still empty when no video was offered, which makes data the first section.
  if (offer.bundleMid.empty()) offer.bundleMid = offer.dataMid;
  mids.append(" ").append(offer.dataMid);
  line(body, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  transportLines(body, params);
  line(body, "a=mid:", offer.dataMid);
  line(body, "a=sctp-port:5000");
  line(body, "a=max-message-size:", std::to_string(params.maxMessageSize));

  std::string& out = offer.sdp;
  writeSessionStart(out);
  line(out, "a=group:BUNDLE", mids);
  line(out, "a=msid-semantic: WMS");
  out += body;
  return offer;
}

// Walks the answer in the order of our offer, takes the transport from the first accepted section
// and requires a second one to repeat it exactly.
Result<AnswerTransport> readAnswer(const SessionDescription& answer, const Offer& offer) {
  // createOffer gives data mid 0 when it stands alone and mid 1 after video, so the mid tells how
  // many sections must come back.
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
    // Skipped before the mid and credential checks, so a refused section need not carry either. If
    // video is refused, data supplies the transport and bundleIndex becomes 1.
    if (m.port == 0) continue;  // rejected
    const std::string mid = m.mid();
    if (mid != (data ? offer.dataMid : offer.bundleMid)) {
      return makeError("answer does not match the offer");
    }
    if (data && !isDataSection(m)) return makeError("answer's data section is not SCTP");
    OfferTransport section;
    if (auto s = readIceAndFingerprint(answer, m, "answer", section); !s) return s.error();
    // An answer has to settle the role, so a missing setup line or actpass is an error here,
    // unlike in an offer.
    auto setup = answer.transportAttribute(m, "setup");
    if (!setup || (*setup != "active" && *setup != "passive")) {
      return makeError("answer without a setup role of active or passive");
    }
    if (!haveTransport) {
      haveTransport = true;
      t.iceUfrag = section.iceUfrag;
      t.icePwd = section.icePwd;
      t.fingerprintAlgorithm = section.fingerprintAlgorithm;
      t.fingerprint = section.fingerprint;
      t.bundleMid = mid;
      t.bundleIndex = static_cast<int>(index);
      setupRole = std::string(*setup);
      readCandidates(m, t);
    } else if (t.iceUfrag != section.iceUfrag || t.icePwd != section.icePwd ||
               t.fingerprint != section.fingerprint || setupRole != *setup) {
      return makeError("bundled sections with different transports");
    }
    // Also runs when video already supplied the transport: the data fields join the same t, and
    // stay untouched when the peer refused data.
    if (data) {
      if (auto s = readDataSection(m, "answer", t); !s) return s.error();
    }
  }
  if (!haveTransport) return makeError("answer accepts no section");
  // The active side is the DTLS client and begins the handshake, so an active peer leaves us the
  // server.
  result.weAreDtlsServer = setupRole == "active";
  return result;
}

}  // namespace kelto::rtc
