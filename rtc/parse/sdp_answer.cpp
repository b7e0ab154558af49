// Our answer to an offer, in four steps, each handing the next what it decided:
//   planSections      which sections we accept, as data or as video (SectionPlan);
//   chooseTransports  the sections whose transports we use, and the BUNDLE group (TransportChoice);
//   readTransports    the peer's side of those transports, and what each accepted section puts
//                     on its transport: the video track, or the data channel's association;
//   answerText        the answer's text: the session lines, then each section in the offer's
//                     order (rejected, data, or video with its codecs and extensions).
#include <algorithm>
#include <string>

#include "rtc/parse/sdp.h"
#include "rtc/parse/sdp_lines.h"
#include "rtc/parse/sdp_transport.h"

namespace kelto::rtc {
namespace {

using sdp_lines::line;
using sdp_transport::isDataSection;
using sdp_transport::isRtpProtocol;
using sdp_transport::kDefaultSctpPort;

// What the answer does with one section of the offer.
enum class Role { Reject, Data, Video };

struct SectionPlan {
  std::vector<Role> roles;  // one per section of the offer
  // The media part's answer for the section it accepted (and for the sections it refused).
  std::vector<std::optional<VideoSectionAnswer>> videos;

  std::size_t accepted() const {
    return static_cast<std::size_t>(
        std::count_if(roles.begin(), roles.end(), [](Role r) { return r != Role::Reject; }));
  }
};

bool contains(const std::vector<std::string>& mids, const std::string& mid) {
  return std::find(mids.begin(), mids.end(), mid) != mids.end();
}

// A section we may answer: it has a mid, belongs to the group when there is one, and has a
// port. A bundle-only section has port 0 but is offered all the same (RFC 8843 section 6).
bool usable(const SdpMedia& m, const std::vector<std::string>& bundle) {
  const std::string mid = m.mid();
  const bool bundled = !mid.empty() && contains(bundle, mid);
  return !mid.empty() && (bundle.empty() || bundled) &&
         (m.port != 0 || (bundled && m.hasAttribute("bundle-only")));
}

// The first usable data section, and the first usable video section that the media part
// accepts: our one track goes in one video section only. Without `video` no video section is
// asked for.
Result<SectionPlan> planSections(const SessionDescription& offer,
                                 const std::vector<std::string>& bundle, VideoAnswerer* video) {
  SectionPlan plan{std::vector<Role>(offer.media.size(), Role::Reject),
                   std::vector<std::optional<VideoSectionAnswer>>(offer.media.size())};
  bool haveData = false;
  bool haveVideo = false;
  for (std::size_t index = 0; index < offer.media.size(); ++index) {
    const SdpMedia& m = offer.media[index];
    if (!usable(m, bundle)) continue;
    if (isDataSection(m) && !haveData) {
      haveData = true;
      plan.roles[index] = Role::Data;
    } else if (m.type == "video" && isRtpProtocol(m.protocol) && video != nullptr && !haveVideo) {
      if (!m.hasAttribute("rtcp-mux")) return makeError("offer without rtcp-mux");
      auto& answer = plan.videos[index] = video->answerVideo(m);
      if (!answer) continue;
      if (answer->codecs.empty()) return makeError("video answer without codecs");
      plan.roles[index] = Role::Video;
      haveVideo = true;
    }
  }
  return plan;
}

struct TransportChoice {
  // The answer's BUNDLE group: the mids of the offer's group that we accept, in its order.
  std::vector<std::string> group;
  std::size_t first = 0;              // the section whose transport we use
  std::optional<std::size_t> second;  // without a group, the second section we accept
};

// Under a group, the transport of its first mid that we accept (the offerer-tagged one unless
// we reject it); without one, each accepted section's own: the first on our agent, the second
// on the second agent (`haveSecondAgent`), without which such an offer is refused.
Result<TransportChoice> chooseTransports(const SessionDescription& offer,
                                         const std::vector<std::string>& bundle,
                                         const SectionPlan& plan, bool haveSecondAgent) {
  const std::size_t accepted = plan.accepted();
  if (accepted == 0) return makeError("offer has no section we can accept");
  if (bundle.empty() && accepted > 1 && !haveSecondAgent) {
    return makeError("offer without bundle");
  }
  TransportChoice choice;
  std::optional<std::size_t> first;
  for (const auto& mid : bundle) {
    for (std::size_t index = 0; index < offer.media.size(); ++index) {
      if (plan.roles[index] == Role::Reject || offer.media[index].mid() != mid) continue;
      if (contains(choice.group, mid)) continue;
      choice.group.push_back(mid);
      if (!first) first = index;
    }
  }
  if (bundle.empty()) {
    for (std::size_t index = 0; index < offer.media.size(); ++index) {
      if (plan.roles[index] == Role::Reject) continue;
      (first ? choice.second : first) = index;
    }
  }
  if (!first) return makeError("offer has no section we can accept");
  choice.first = *first;
  return choice;
}

// The peer's side of the transports chosen, and what the accepted sections put on them.
Result<Answer> readTransports(const SessionDescription& offer, const SectionPlan& plan,
                              const TransportChoice& choice) {
  Answer answer;
  auto first = sdp_transport::sectionTransport(offer, choice.first);
  if (!first) return first.error();
  answer.transport = std::move(*first);
  if (choice.second) {
    auto second = sdp_transport::sectionTransport(offer, *choice.second);
    if (!second) return second.error();
    answer.unbundled = std::move(*second);
  }
  for (std::size_t index = 0; index < offer.media.size(); ++index) {
    OfferTransport& t = choice.second == index ? *answer.unbundled : answer.transport;
    if (plan.roles[index] == Role::Video) t.hasVideo = true;
    if (plan.roles[index] != Role::Data) continue;
    if (auto s = sdp_transport::readDataSection(offer.media[index], "offer", t); !s) {
      return s.error();
    }
  }
  return answer;
}

// Our side of the transport of one accepted section.
struct LocalTransport {
  std::string_view ufrag;
  std::string_view pwd;
  std::string_view fingerprint;
  bool dtlsServer = false;
};

void writeRejectedSection(std::string& out, const SdpMedia& m) {
  std::string formats;
  for (const auto& f : m.formats)
    formats.append(" ").append(f);
  line(out, "m=", m.type + " 0 " + m.protocol, formats);
  line(out, "c=IN IP4 0.0.0.0");
  if (auto mid = m.attribute("mid")) line(out, "a=mid:", *mid);
  if (isRtpProtocol(m.protocol)) line(out, "a=inactive");
}

// The lines after an accepted section's m-line, up to its mid.
void writeTransportLines(std::string& out, const SdpMedia& m, const LocalTransport& ours,
                         bool rtp) {
  line(out, "c=IN IP4 0.0.0.0");
  if (rtp) line(out, "a=rtcp:9 IN IP4 0.0.0.0");
  sdp_lines::writeIceAndFingerprint(out, ours.ufrag, ours.pwd, ours.fingerprint);
  line(out, ours.dtlsServer ? "a=setup:passive" : "a=setup:active");
  line(out, "a=mid:", m.mid());
}

// In the offer's form; our SCTP port is always the default one.
void writeDataSection(std::string& out, const SdpMedia& m, const LocalTransport& ours,
                      bool legacySctp, std::uint32_t maxMessageSize) {
  const std::string port = std::to_string(kDefaultSctpPort);
  if (legacySctp) {
    line(out, "m=application 9 DTLS/SCTP ", port);
  } else {
    line(out, "m=application 9 ", m.protocol, " webrtc-datachannel");
  }
  writeTransportLines(out, m, ours, false);
  if (legacySctp) {
    line(out, "a=sctpmap:", port, " webrtc-datachannel 1024");
  } else {
    line(out, "a=sctp-port:", port);
  }
  line(out, "a=max-message-size:", std::to_string(maxMessageSize));
}

void writeCodecs(std::string& out, const std::vector<SdpCodec>& codecs) {
  for (const auto& c : codecs) {
    const std::string pt = std::to_string(c.payloadType);
    std::string map = c.name + "/" + std::to_string(c.clockRate);
    if (!c.parameters.empty()) map += "/" + c.parameters;
    line(out, "a=rtpmap:", pt + " ", map);
    for (const auto& fb : c.feedback)
      line(out, "a=rtcp-fb:", pt + " ", fb);
    if (!c.fmtp.empty()) line(out, "a=fmtp:", pt + " ", c.fmtp);
  }
}

// The media part's answer: its payload types, extensions, direction, track and codecs.
void writeVideoSection(std::string& out, const SdpMedia& m, const LocalTransport& ours,
                       const VideoSectionAnswer& video) {
  std::string pts;
  for (const auto& c : video.codecs)
    pts.append(" ").append(std::to_string(c.payloadType));
  line(out, "m=video 9 ", m.protocol, pts);
  writeTransportLines(out, m, ours, true);
  for (const auto& [id, uri] : video.extmaps)
    line(out, "a=extmap:", std::to_string(id), " " + uri);
  line(out, "a=", video.direction);
  if (!video.msid.empty()) line(out, "a=msid:", video.msid);
  line(out, "a=rtcp-mux");
  if (video.rtcpReducedSize && m.hasAttribute("rtcp-rsize")) line(out, "a=rtcp-rsize");
  writeCodecs(out, video.codecs);
  if (video.ssrc != 0) {
    const std::string ssrc = std::to_string(video.ssrc);
    line(out, "a=ssrc:", ssrc, " cname:" + video.cname);
    if (!video.msid.empty()) line(out, "a=ssrc:", ssrc, " msid:" + video.msid);
  }
}

std::string answerText(const SessionDescription& offer, const AnswerParams& params,
                       const SectionPlan& plan, const TransportChoice& choice,
                       const Answer& answer) {
  std::string out;
  sdp_lines::writeSessionStart(out);
  if (!choice.group.empty()) {
    std::string group = "a=group:BUNDLE";
    for (const auto& mid : choice.group)
      group.append(" ").append(mid);
    line(out, group);
  }
  if (offer.attribute("extmap-allow-mixed")) line(out, "a=extmap-allow-mixed");
  line(out, "a=msid-semantic: WMS");
  for (std::size_t index = 0; index < offer.media.size(); ++index) {
    const SdpMedia& m = offer.media[index];
    const bool second = choice.second == index;
    const OfferTransport& t = second ? *answer.unbundled : answer.transport;
    const LocalTransport ours{second ? params.unbundledIce->ufrag : params.iceUfrag,
                              second ? params.unbundledIce->pwd : params.icePwd, params.fingerprint,
                              t.dtlsServer};
    switch (plan.roles[index]) {
      case Role::Reject:
        writeRejectedSection(out, m);
        break;
      case Role::Data:
        writeDataSection(out, m, ours, t.legacySctp, params.maxMessageSize);
        break;
      case Role::Video:
        writeVideoSection(out, m, ours, *plan.videos[index]);
        break;
    }
  }
  return out;
}

}  // namespace

Result<Answer> createAnswer(const SessionDescription& offer, const AnswerParams& params) {
  if (offer.media.empty()) return makeError("offer has no media sections");
  const auto bundle = offer.bundleMids();
  auto plan = planSections(offer, bundle, params.video);
  if (!plan) return plan.error();
  auto choice = chooseTransports(offer, bundle, *plan, params.unbundledIce.has_value());
  if (!choice) return choice.error();
  auto answer = readTransports(offer, *plan, *choice);
  if (!answer) return answer.error();
  answer->sdp = answerText(offer, params, *plan, *choice, *answer);
  return answer;
}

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

}  // namespace kelto::rtc
