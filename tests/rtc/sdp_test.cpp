#include "rtc/parse/sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

namespace kelto::rtc {
namespace {

// Reads in binary mode so the line endings reach the parser as they are on disk. A file that
// cannot be opened gives an empty string, which parseSdp refuses, so a wrong path shows up as a
// failed parse of the offer.
std::string fixture(const char* name) {
  std::ifstream in(std::string(KELTO_RTC_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kChromiumOffer = "chromium_offer_video_recvonly_control.sdp";

// Walks one real offer through the parser: section 0 is video, section 1 is the data channel, and
// both are in the BUNDLE group.
TEST(SdpParse, ChromiumOfferKeepsSectionsFormatsAndCodecs) {
  auto sd = parseSdp(fixture(kChromiumOffer));
  ASSERT_TRUE(sd.ok()) << sd.error().message;
  ASSERT_EQ(sd->media.size(), 2u);
  EXPECT_EQ(sd->bundleMids(), (std::vector<std::string>{"0", "1"}));

  const SdpMedia& video = sd->media[0];
  EXPECT_EQ(video.type, "video");
  EXPECT_EQ(video.port, 9);
  EXPECT_EQ(video.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(video.mid(), "0");
  // Formats stay strings, although codec() takes a number, because a data section puts a word in
  // the same place ("webrtc-datachannel" below).
  EXPECT_EQ(video.formats.front(), "96");
  EXPECT_TRUE(video.hasAttribute("recvonly"));
  EXPECT_TRUE(video.hasAttribute("rtcp-mux"));

  auto vp8 = video.codec(96);
  ASSERT_TRUE(vp8.has_value());
  EXPECT_EQ(vp8->name, "VP8");
  EXPECT_EQ(vp8->clockRate, 90000u);
  // A feedback entry keeps its parameter, so "nack" and "nack pli" are two separate entries, and
  // the order is that of the offer.
  EXPECT_EQ(vp8->feedback,
            (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  auto h264 = video.codec(108);
  ASSERT_TRUE(h264.has_value());
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(h264->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  auto rtx = video.codec(97);
  ASSERT_TRUE(rtx.has_value());
  EXPECT_EQ(rtx->fmtp, "apt=96");
  // Asking for a payload type without a codec is no error: the optional is just empty.
  EXPECT_FALSE(video.codec(55).has_value());

  const SdpMedia& data = sd->media[1];
  EXPECT_EQ(data.type, "application");
  EXPECT_EQ(data.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.attribute("max-message-size"), "262144");
  EXPECT_EQ(sd->transportAttribute(data, "setup"), "actpass");
}

TEST(SdpParse, RejectsMalformedInput) {
  // The text of the "too large" case is five bytes over kMaxSdpBytes, the length of its version
  // line. The media cases begin with a valid version line, so it is their m= line that gets
  // refused.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not sdp", "hello world"},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n"},
      {"wrong version", "v=1\r\n"},
      {"upper-case type", "v=0\r\nA=foo\r\n"},
      {"no equals", "v=0\r\nafoo\r\n"},
      {"short media line", "v=0\r\nm=video 9 RTP/AVP\r\n"},
      {"bad port", "v=0\r\nm=video x RTP/AVP 96\r\n"},
      {"port too big", "v=0\r\nm=video 70000 RTP/AVP 96\r\n"},
      {"empty attribute", "v=0\r\na=\r\n"},
      {"too large", "v=0\r\n" + std::string(kMaxSdpBytes, 'a')},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parseSdp(text).ok()) << name;
  }
  std::string many = "v=0\r\n";
  // Starting at 0 with <= writes kMaxSdpMediaSections + 1 sections, one more than the parser
  // takes.
  for (std::size_t i = 0; i <= kMaxSdpMediaSections; ++i)
    many += "m=video 9 RTP/AVP 96\r\n";
  EXPECT_FALSE(parseSdp(many).ok());
}

TEST(SdpParse, AcceptsBareLineFeedsAndPortCounts) {
  // The "/2" after the port is a port count and must not change the port, which stays 5004. In
  // "vp8/90000/1" the name keeps its lower case and the third part lands in parameters.
  auto sd = parseSdp("v=0\nm=video 5004/2 RTP/AVP 96\na=rtpmap:96 vp8/90000/1\n");
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->media[0].port, 5004);
  auto c = sd->media[0].codec(96);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "vp8");
  EXPECT_EQ(c->parameters, "1");
}

TEST(SdpParse, CodecWithBrokenRtpmapIsAbsent) {
  // Payload type 96 has no clock rate and 97 has one that is not a number. Neither makes the parse
  // fail; the damage stays with the lookup of that codec, so one bad line does not cost the whole
  // offer.
  auto sd = parseSdp("v=0\nm=video 9 RTP/AVP 96 97\na=rtpmap:96 VP8\na=rtpmap:97 VP8/abc\n");
  ASSERT_TRUE(sd.ok());
  EXPECT_FALSE(sd->media[0].codec(96));
  EXPECT_FALSE(sd->media[0].codec(97));
}

// Stands in for the media part: it takes a video section that offers payload type 96 and returns
// nullopt to refuse others. It also records which section it was asked about and how often, which
// lets a test tell a section that was refused from one that was never put to it.
class FixedVideo : public VideoAnswerer {
 public:
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    seen = offered.mid();
    // Counted before the codec check, so a refusal counts as a call too.
    ++calls;
    VideoSectionAnswer a;
    auto c = offered.codec(96);
    if (!c) return std::nullopt;
    // Replaces the offered feedback with a list in another order and without transport-cc, so a
    // test can see that the answer uses the answerer's list and not a copy of the offer's.
    c->feedback = {"nack", "nack pli", "ccm fir", "goog-remb"};
    a.codecs.push_back(*c);
    a.extmaps = {{2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"}};
    a.msid = "screen video";
    a.ssrc = 1234;
    a.cname = "kelto";
    return a;
  }
  std::string seen;
  int calls = 0;
};

// Our side of every answer here. A null answerer means there is no media part, and nullopt means
// there is no second ICE agent, so by default only one transport can be served. The answerer is
// passed as a plain pointer and has to outlive the createAnswer call.
AnswerParams params(VideoAnswerer* video) {
  return AnswerParams{"ufrag123",  "0123456789abcdefghijklmn", "sha-256 AA:BB", 262144, video,
                      std::nullopt};
}

// An SDP answer has to mirror the offer's sections in number and order, so refused video stays in
// place with port 0 and only leaves the BUNDLE group.
TEST(SdpAnswer, DataOnlyAnswerRejectsVideoAndKeepsOrder) {
  auto offer = parseSdp(fixture(kChromiumOffer));
  ASSERT_TRUE(offer.ok());
  auto answer = createAnswer(*offer, params(nullptr));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto parsed = parseSdp(answer->sdp);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->media.size(), 2u);
  EXPECT_EQ(parsed->media[0].type, "video");
  EXPECT_EQ(parsed->media[0].port, 0);
  EXPECT_EQ(parsed->media[0].mid(), "0");
  EXPECT_EQ(parsed->bundleMids(), (std::vector<std::string>{"1"}));
  const SdpMedia& data = parsed->media[1];
  EXPECT_EQ(data.mid(), "1");
  // The offer says actpass, which leaves the choice to us, and we take the active role (the DTLS
  // client).
  EXPECT_EQ(data.attribute("setup"), "active");
  EXPECT_EQ(data.attribute("ice-ufrag"), "ufrag123");
  EXPECT_EQ(data.attribute("ice-pwd"), "0123456789abcdefghijklmn");
  EXPECT_EQ(data.attribute("fingerprint"), "sha-256 AA:BB");
  EXPECT_EQ(data.attribute("sctp-port"), "5000");
  EXPECT_EQ(data.attribute("max-message-size"), "262144");

  // From here on the values are the peer's, taken from the offer; the ones above were ours.
  const OfferTransport& t = answer->transport;
  EXPECT_EQ(t.iceUfrag, "M8cV");
  EXPECT_EQ(t.icePwd, "OK429TNKYW/58PeVhGcc/5s+");
  EXPECT_EQ(t.fingerprintAlgorithm, "sha-256");
  EXPECT_EQ(t.fingerprint.substr(0, 8), "3E:CB:CA");
  EXPECT_EQ(t.bundleMid, "1");
  // The index counts the offer's sections, the rejected one included, so the data section is 1
  // although it is the only one accepted.
  EXPECT_EQ(t.bundleIndex, 1);
  EXPECT_TRUE(t.hasData);
  EXPECT_EQ(t.sctpMaxMessageSize, 262144u);
}

TEST(SdpAnswer, VideoSectionComesFromTheMediaPart) {
  auto offer = parseSdp(fixture(kChromiumOffer));
  ASSERT_TRUE(offer.ok());
  FixedVideo video;
  auto answer = createAnswer(*offer, params(&video));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(video.seen, "0");
  auto parsed = parseSdp(answer->sdp);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->bundleMids(), (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(parsed->attribute("extmap-allow-mixed"));
  const SdpMedia& v = parsed->media[0];
  // Port 9 is the usual placeholder when ICE finds the real addresses. What matters is that it is
  // not 0, which would mean rejected.
  EXPECT_EQ(v.port, 9);
  // The offer lists more formats, but only the codec the answerer returned goes into the answer.
  EXPECT_EQ(v.formats, (std::vector<std::string>{"96"}));
  EXPECT_TRUE(v.hasAttribute("sendonly"));
  EXPECT_TRUE(v.hasAttribute("rtcp-mux"));
  EXPECT_EQ(v.attribute("setup"), "active");
  EXPECT_EQ(v.attribute("extmap"), "2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time");
  EXPECT_EQ(v.attribute("msid"), "screen video");
  EXPECT_EQ(v.attribute("ssrc"), "1234 cname:kelto");
  auto vp8 = v.codec(96);
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->feedback, (std::vector<std::string>{"nack", "nack pli", "ccm fir", "goog-remb"}));
  // With video accepted, the first mid of the group carries the transport, whereas the data-only
  // answer above had to move on to mid 1.
  EXPECT_EQ(answer->transport.bundleMid, "0");
  EXPECT_EQ(answer->transport.bundleIndex, 0);
}

// One track, one video section: a second video section the offer bundles (even under the
// same mid) is rejected, not answered with the same stream again.
TEST(SdpAnswer, OnlyTheFirstAcceptedVideoSectionCarriesTheTrack) {
  // Cuts the video section out of the fixture to append it again as a third section. This relies
  // on the video section standing right before the data section.
  const std::string base = fixture(kChromiumOffer);
  const std::size_t video = base.find("m=video");
  const std::size_t data = base.find("m=application");
  const std::string section = base.substr(video, data - video);
  std::string group = base;
  // 18 is the length of the text being replaced, "a=group:BUNDLE 0 1".
  group.replace(group.find("a=group:BUNDLE 0 1"), 18, "a=group:BUNDLE 0 1 2");
  // The first case renames the copy to mid 2 (the 7 skips "a=mid:0") and adds it to the group. The
  // second appends the section unchanged, so mid 0 occurs twice and looking sections up by mid
  // alone could not tell them apart.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"another mid", group + section.substr(0, section.find("a=mid:0")) + "a=mid:2" +
                          section.substr(section.find("a=mid:0") + 7)},
      {"the same mid", base + section},
  };
  for (const auto& c : cases) {
    auto offer = parseSdp(c.text);
    ASSERT_TRUE(offer.ok()) << c.name;
    ASSERT_EQ(offer->media.size(), 3u) << c.name;
    FixedVideo answerer;
    auto answer = createAnswer(*offer, params(&answerer));
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().message;
    // One call for two video sections: the second is rejected without asking the answerer, which
    // would have handed out the same ssrc again.
    EXPECT_EQ(answerer.calls, 1) << c.name;
    auto parsed = parseSdp(answer->sdp);
    ASSERT_TRUE(parsed.ok()) << c.name;
    ASSERT_EQ(parsed->media.size(), 3u) << c.name;
    EXPECT_EQ(parsed->media[0].port, 9) << c.name;
    EXPECT_EQ(parsed->media[0].attribute("ssrc"), "1234 cname:kelto") << c.name;
    EXPECT_EQ(parsed->media[2].type, "video") << c.name;
    EXPECT_EQ(parsed->media[2].port, 0) << c.name;
    EXPECT_TRUE(parsed->media[2].hasAttribute("inactive")) << c.name;
    EXPECT_FALSE(parsed->media[2].hasAttribute("ssrc")) << c.name;
  }
}

TEST(SdpAnswer, RejectsOffersOurTransportCannotServe) {
  const std::string base = fixture(kChromiumOffer);
  // Removes whole lines, from the match up to and including the newline, in all sections. The text
  // given has to be the start of a line, or the front part of that line would be left behind.
  auto without = [&](std::string_view line) {
    std::string s = base;
    std::size_t at;
    while ((at = s.find(line)) != std::string::npos)
      s.erase(at, s.find('\n', at) - at + 1);
    return s;
  };
  // Searches from the start again after each replacement, so `to` must not contain `from`, or the
  // loop would never end.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    std::size_t at;
    while ((at = s.find(from)) != std::string::npos)
      s.replace(at, from.size(), to);
    return s;
  };
  // With an answerer present the video could be accepted, so a refusal below comes from the
  // transport and not from having nothing left to serve.
  FixedVideo video;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no ice credentials", without("a=ice-ufrag")},
      {"no fingerprint", without("a=fingerprint")},
      {"setup holdconn", replace("a=setup:actpass", "a=setup:holdconn")},
      {"fingerprint of a hash we cannot check",
       replace("a=fingerprint:sha-256", "a=fingerprint:md5")},
      {"no rtcp-mux", without("a=rtcp-mux")},
      {"no bundle", without("a=group:BUNDLE")},
  };
  for (const auto& [name, text] : cases) {
    auto offer = parseSdp(text);
    // These offers are well-formed SDP. It is createAnswer that must turn them down, not the
    // parser.
    ASSERT_TRUE(offer.ok()) << name;
    EXPECT_FALSE(createAnswer(*offer, params(&video)).ok()) << name;
  }
  // Without a media part and without a data section nothing is left to accept.
  auto dataless = parseSdp(replace("webrtc-datachannel", "other"));
  ASSERT_TRUE(dataless.ok());
  EXPECT_FALSE(createAnswer(*dataless, params(nullptr)).ok());
  // The same offer passes once video can be accepted: a data section is not required.
  EXPECT_TRUE(createAnswer(*dataless, params(&video)).ok());
}

TEST(SdpAnswer, UnusedSectionsAreRejectedWithPortZero) {
  // The audio section is first in the BUNDLE group, yet refusing it must not sink the answer: the
  // data section takes over. That section leaves out a=sctp-port and a=max-message-size, so the
  // defaults are tested as well.
  auto offer = parseSdp(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a d\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 AA\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\na=ice-ufrag:abcd\r\n"
      "a=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 AA\r\na=setup:actpass\r\n");
  ASSERT_TRUE(offer.ok());
  auto answer = createAnswer(*offer, params(nullptr));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto parsed = parseSdp(answer->sdp);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->media[0].type, "audio");
  EXPECT_EQ(parsed->media[0].port, 0);
  EXPECT_EQ(parsed->media[0].mid(), "a");
  EXPECT_EQ(parsed->media[1].port, 9);
  EXPECT_EQ(answer->transport.sctpMaxMessageSize, 65536u);  // absent: 64 KiB
}

// Offers as browsers and WebRTC libraries write them: a receive-only video section and a data
// section, with the transport written once for both, once per section, or at session level.
struct Transport {
  // An empty field here means that its line is left out of the offer.
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> fingerprints;  // "<hash> <hex>" each
  // Transport{} therefore still writes a setup line. To get a section with no transport lines at
  // all, setup has to be cleared as well.
  std::string setup = "actpass";

  // The lines end in CRLF and name no section, so the same text serves inside a media section or
  // at session level.
  std::string lines() const {
    std::string out;
    if (!ufrag.empty()) out += "a=ice-ufrag:" + ufrag + "\r\n";
    if (!pwd.empty()) out += "a=ice-pwd:" + pwd + "\r\n";
    for (const auto& f : fingerprints)
      out += "a=fingerprint:" + f + "\r\n";
    if (!setup.empty()) out += "a=setup:" + setup + "\r\n";
    return out;
  }
};

// The two differ in ufrag, password and fingerprint, so a check on any of these shows which
// section's transport was picked.
const Transport kVideoTransport{"vidA", "videopasswordvideopassw", {"sha-256 0A:0B:0C"}, "actpass"};
const Transport kDataTransport{"datB", "datapassworddatapasswor", {"sha-256 1A:1B:1C"}, "actpass"};

// Writes an offer from its parts. The defaults give a bundled offer with video as mid 0 and data
// as mid 1.
struct OfferText {
  std::string group = "a=group:BUNDLE 0 1\r\n";
  std::string session;  // further session-level lines
  Transport video = kVideoTransport;
  // The same transport as video by default, which is how an offer with one shared transport looks;
  // cases with a transport per section set kDataTransport here.
  Transport data = kVideoTransport;
  std::string videoPort = "9";
  std::string dataPort = "9";
  std::string videoExtra;  // further lines of each section
  std::string dataExtra;
  bool legacySctp = false;
  bool withVideo = true;

  std::string sdp() const {
    std::string out = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    // Must come before the first m= line, since lines after one belong to that section.
    out += group + session;
    if (withVideo) {
      out += "m=video " + videoPort + " UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n";
      out += video.lines();
      out +=
          "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n"
          "a=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
      out += videoExtra;
    }
    // The older form has the SCTP port as the format on the m= line and describes it in a=sctpmap.
    // It also carries no a=max-message-size, so the receiver has to fall back on a default.
    if (legacySctp) {
      out += "m=application " + dataPort + " DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\n";
    } else {
      out += "m=application " + dataPort + " UDP/DTLS/SCTP webrtc-datachannel\r\n";
      out += "c=IN IP4 0.0.0.0\r\n";
    }
    out += data.lines();
    // Mids equal the section's index, so without video the data section becomes mid 0. Several
    // checks rely on this.
    out += withVideo ? "a=mid:1\r\n" : "a=mid:0\r\n";
    out += legacySctp ? "a=sctpmap:5000 webrtc-datachannel 1024\r\n"
                      : "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
    out += dataExtra;
    return out;
  }
};

// What the answer and the transport it names must hold.
struct Expected {
  // The defaults describe the answer to an unchanged OfferText. A case that changes the offer
  // overrides only what should come out differently, and leaving a field alone is a claim that the
  // change has no effect on it.
  std::vector<std::string> group = {"0", "1"};
  bool videoAccepted = true;
  std::string setup = "active";
  std::string dataProtocol = "UDP/DTLS/SCTP";
  bool legacySctp = false;
  std::uint16_t sctpPort = 5000;
  std::uint32_t remoteMaxMessageSize = 262144;
  Transport remote = kVideoTransport;  // ufrag, pwd and the fingerprint kept
  std::string bundleMid = "0";
  int bundleIndex = 0;
  std::vector<std::string> candidateAddresses;
  bool endOfCandidates = false;
};

// With withVideoAnswerer false, createAnswer gets a null answerer and the video section is
// refused.
struct ShapeCase {
  const char* name;
  OfferText offer;
  Expected expect;
  bool withVideoAnswerer = true;
};

// The data section comes last in all of these shapes, and AnswersEveryOfferShapeFieldByField
// relies on that when it reads the last section as data.
std::vector<ShapeCase> offerShapes() {
  std::vector<ShapeCase> cases;
  cases.push_back({"one transport written in every section", {}, {}});

  ShapeCase perSection{"a transport per section, the tagged one first", {}, {}};
  // Nothing is changed in expect: mid 0 is first in the group, so the data section's own
  // credentials and its candidate on port 50001 must leave no trace in the result.
  perSection.offer.data = kDataTransport;
  perSection.offer.dataPort = "50001";
  perSection.offer.videoPort = "50000";
  perSection.offer.dataExtra = "a=candidate:2 1 udp 2122260223 192.0.2.7 50001 typ host\r\n";
  cases.push_back(perSection);

  ShapeCase taggedData{"a transport per section, the data section tagged", {}, {}};
  // The first mid of the group decides, not the first section. The answer keeps the group order "1
  // 0", while bundleIndex 1 is the place among the sections.
  taggedData.offer.group = "a=group:BUNDLE 1 0\r\n";
  taggedData.offer.data = kDataTransport;
  taggedData.expect.group = {"1", "0"};
  taggedData.expect.remote = kDataTransport;
  taggedData.expect.bundleMid = "1";
  taggedData.expect.bundleIndex = 1;
  cases.push_back(taggedData);

  // Without a media part the tagged video section is rejected: the data section's own
  // transport is the one left, and the offerer uses it for the group.
  ShapeCase rejectedTag{"a transport per section, the tagged section rejected", {}, {}};
  rejectedTag.offer.data = kDataTransport;
  rejectedTag.withVideoAnswerer = false;
  rejectedTag.expect.group = {"1"};
  rejectedTag.expect.videoAccepted = false;
  rejectedTag.expect.remote = kDataTransport;
  rejectedTag.expect.bundleMid = "1";
  rejectedTag.expect.bundleIndex = 1;
  cases.push_back(rejectedTag);

  ShapeCase legacy{"data section in the older DTLS/SCTP form", {}, {}};
  legacy.offer.legacySctp = true;
  legacy.expect.dataProtocol = "DTLS/SCTP";
  legacy.expect.legacySctp = true;
  // The offer states no limit in this form, so 64 KiB is assumed for the peer. Our own limit of
  // 262144 still goes into the answer.
  legacy.expect.remoteMaxMessageSize = 65536;
  cases.push_back(legacy);

  ShapeCase fingerprints{"several fingerprints: the strongest we check", {}, {}};
  // Strength decides, not order, and hashes we cannot check are passed over. "SHA-512 5a:5b" comes
  // back as "sha-512 5A:5B", the algorithm in lower case and the hex in upper case.
  fingerprints.offer.video.fingerprints = {"sha-1 01:02", "SHA-512 5a:5b", "sha-256 0A:0B:0C",
                                           "md5 0D:0E", "sha-384 38:38"};
  fingerprints.expect.remote.fingerprints = {"sha-512 5A:5B"};
  cases.push_back(fingerprints);

  ShapeCase weakOnes{"sha-224 over sha-1", {}, {}};
  // The name sha-3 is not one we check, so sha-224 wins although sha-3 stands after it.
  weakOnes.offer.video.fingerprints = {"sha-1 01:02", "sha-224 22:24", "sha-3 99:99"};
  weakOnes.expect.remote.fingerprints = {"sha-224 22:24"};
  cases.push_back(weakOnes);

  ShapeCase active{"setup:active makes us passive, the DTLS server", {}, {}};
  active.offer.video.setup = "active";
  active.offer.data.setup = "active";
  active.expect.setup = "passive";
  cases.push_back(active);

  ShapeCase passive{"setup:passive makes us active", {}, {}};
  passive.offer.video.setup = "passive";
  // The expected setup stays at its default, active, the same as for an actpass offer.
  passive.offer.data.setup = "passive";
  cases.push_back(passive);

  ShapeCase sessionLevel{"transport at session level only", {}, {}};
  sessionLevel.offer.session =
      Transport{kDataTransport.ufrag, kDataTransport.pwd, kDataTransport.fingerprints, "active"}
          .lines();
  sessionLevel.offer.video = Transport{};
  // Without this the section would still say actpass and hide the session-level "active" that this
  // case is about.
  sessionLevel.offer.video.setup.clear();
  sessionLevel.offer.data = sessionLevel.offer.video;
  sessionLevel.expect.remote = kDataTransport;
  sessionLevel.expect.setup = "passive";
  cases.push_back(sessionLevel);

  ShapeCase mediaOverSession{"media-level fingerprints over session-level ones", {}, {}};
  // The level comes before the strength: the sections' sha-256 is kept although the session offers
  // sha-512.
  mediaOverSession.offer.session = "a=fingerprint:sha-512 FF:FF\r\n";
  cases.push_back(mediaOverSession);

  ShapeCase noBundle{"no BUNDLE group and a single section", {}, {}};
  noBundle.offer.group.clear();
  // The only section is data with mid 0, so the default bundleMid "0" and bundleIndex 0 still
  // hold, though there is no group.
  noBundle.offer.withVideo = false;
  noBundle.expect.group.clear();
  noBundle.expect.videoAccepted = false;
  cases.push_back(noBundle);

  ShapeCase bundleOnly{"a bundle-only data section with port 0", {}, {}};
  // Port 0 normally marks a section as not wanted. Together with a=bundle-only it means that the
  // section lives on the group's transport, so it must be answered with port 9.
  bundleOnly.offer.dataPort = "0";
  bundleOnly.offer.data = Transport{};
  bundleOnly.offer.data.setup.clear();
  bundleOnly.offer.dataExtra = "a=bundle-only\r\n";
  cases.push_back(bundleOnly);

  ShapeCase inline_{"candidates in the offer, IPv4, IPv6 and mDNS, with their end", {}, {}};
  inline_.offer.data = kDataTransport;
  inline_.offer.videoExtra =
      "a=candidate:1 1 udp 2122260223 192.0.2.10 50000 typ host generation 0\r\n"
      "a=candidate:2 1 udp 2122262783 2001:db8::10 50002 typ host generation 0\r\n"
      "a=candidate:3 1 udp 2122194687 3b2c1d0e-aaaa-bbbb-cccc-0123456789ab.local 50004 typ "
      "host\r\n"
      "a=candidate:4 1 udp 1685987071 198.51.100.4 40000 typ srflx raddr 192.0.2.10 rport "
      "50000\r\n"
      "a=candidate:5 2 udp 2122260222 192.0.2.10 50001 typ host\r\n"
      "a=end-of-candidates\r\n";
  inline_.offer.dataExtra = "a=candidate:6 1 udp 2122260223 192.0.2.99 50009 typ host\r\n";
  inline_.expect.candidateAddresses = {"192.0.2.10", "2001:db8::10", "198.51.100.4", "192.0.2.10"};
  inline_.expect.endOfCandidates = true;
  cases.push_back(inline_);
  return cases;
}

TEST(SdpAnswer, AnswersEveryOfferShapeFieldByField) {
  for (const auto& c : offerShapes()) {
    SCOPED_TRACE(c.name);
    auto offer = parseSdp(c.offer.sdp());
    ASSERT_TRUE(offer.ok()) << offer.error().message;
    FixedVideo video;
    auto answer = createAnswer(*offer, params(c.withVideoAnswerer ? &video : nullptr));
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    if (!answer) continue;  // the other shapes are still checked
    auto parsed = parseSdp(answer->sdp);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const Expected& e = c.expect;

    EXPECT_EQ(parsed->bundleMids(), e.group);
    // bundleMids() alone could not tell a missing group line from an empty one, so the attribute
    // itself is checked too.
    EXPECT_EQ(parsed->attribute("group").has_value(), !e.group.empty());
    ASSERT_EQ(parsed->media.size(), offer->media.size());
    for (std::size_t i = 0; i < parsed->media.size(); ++i) {
      const SdpMedia& m = parsed->media[i];
      EXPECT_EQ(m.mid(), offer->media[i].mid()) << i;
      EXPECT_EQ(m.type, offer->media[i].type) << i;
      // A rejected section keeps its place, mid and type, checked above; the transport lines are
      // checked on accepted sections only.
      if (m.port == 0) continue;
      EXPECT_EQ(m.port, 9);
      EXPECT_EQ(m.attribute("setup"), e.setup) << i;
      EXPECT_EQ(m.attribute("ice-ufrag"), "ufrag123") << i;
      EXPECT_EQ(m.attribute("ice-pwd"), "0123456789abcdefghijklmn") << i;
      // Compares the whole list, so a fingerprint copied from the offer next to ours would fail.
      EXPECT_EQ(m.allAttributes("fingerprint"), std::vector<std::string_view>{"sha-256 AA:BB"});
      EXPECT_FALSE(m.hasAttribute("candidate")) << i;
    }

    const SdpMedia& data = parsed->media.back();
    EXPECT_EQ(data.port, 9);
    EXPECT_EQ(data.protocol, e.dataProtocol);
    // The answer must use the form the offer used, and never both at once.
    if (e.legacySctp) {
      EXPECT_EQ(data.formats, std::vector<std::string>{"5000"});
      EXPECT_EQ(data.attribute("sctpmap"), "5000 webrtc-datachannel 1024");
      EXPECT_FALSE(data.hasAttribute("sctp-port"));
    } else {
      EXPECT_EQ(data.formats, std::vector<std::string>{"webrtc-datachannel"});
      EXPECT_EQ(data.attribute("sctp-port"), "5000");
      EXPECT_FALSE(data.hasAttribute("sctpmap"));
    }
    EXPECT_EQ(data.attribute("max-message-size"), "262144");

    if (c.offer.withVideo) {
      const SdpMedia& v = parsed->media.front();
      if (e.videoAccepted) {
        EXPECT_EQ(v.port, 9);
        EXPECT_EQ(v.protocol, "UDP/TLS/RTP/SAVPF");
        EXPECT_EQ(v.formats, std::vector<std::string>{"96"});
        EXPECT_TRUE(v.hasAttribute("sendonly"));
        EXPECT_TRUE(v.hasAttribute("rtcp-mux"));
        auto vp8 = v.codec(96);
        ASSERT_TRUE(vp8);
        EXPECT_EQ(vp8->name, "VP8");
        EXPECT_EQ(vp8->clockRate, 90000u);
        // The offer's rtx format, 97, must be gone, since the answerer took only 96.
        EXPECT_FALSE(v.codec(97));
      } else {
        EXPECT_EQ(v.port, 0);
        EXPECT_TRUE(v.hasAttribute("inactive"));
      }
    }

    const OfferTransport& t = answer->transport;
    EXPECT_EQ(t.iceUfrag, e.remote.ufrag);
    EXPECT_EQ(t.icePwd, e.remote.pwd);
    // Joined the way Transport writes them, for example "sha-512 5A:5B".
    EXPECT_EQ(t.fingerprintAlgorithm + " " + t.fingerprint, e.remote.fingerprints.front());
    EXPECT_EQ(t.bundleMid, e.bundleMid);
    EXPECT_EQ(t.bundleIndex, e.bundleIndex);
    // The passive side waits for the handshake, so a passive setup in our answer makes us the DTLS
    // server.
    EXPECT_EQ(t.dtlsServer, e.setup == "passive");
    EXPECT_TRUE(t.hasData);
    EXPECT_EQ(t.dataMid, offer->media.back().mid());
    EXPECT_EQ(t.legacySctp, e.legacySctp);
    EXPECT_EQ(t.sctpPort, e.sctpPort);
    EXPECT_EQ(t.sctpMaxMessageSize, e.remoteMaxMessageSize);
    std::vector<std::string> addresses;
    for (const auto& cand : t.candidates)
      addresses.push_back(cand.address);
    // The order of the offer is kept, so the lists are compared as they are.
    EXPECT_EQ(addresses, e.candidateAddresses);
    EXPECT_EQ(t.endOfCandidates, e.endOfCandidates);
  }
}

TEST(SdpAnswer, TheSctpPortIsThePeers) {
  // The fields are the name, whether the older form is used, the line that replaces a=sctp-port,
  // and the port expected of the peer. The older form has no such line, so that field is empty.
  const std::vector<std::tuple<const char*, bool, std::string, std::uint16_t>> cases = {
      {"modern, a=sctp-port:5001", false, "a=sctp-port:5001", 5001},
      {"older form on 5002", true, "", 5002},
  };
  for (const auto& [name, legacy, extra, port] : cases) {
    SCOPED_TRACE(name);
    OfferText text;
    text.legacySctp = legacy;
    std::string sdp = text.sdp();
    if (legacy) {
      // The older form writes the port twice, and both places are changed to agree. The last four
      // characters of each match are the "5000" to overwrite.
      for (std::string_view from : {"DTLS/SCTP 5000", "sctpmap:5000"}) {
        auto at = sdp.find(from);
        sdp.replace(at + from.size() - 4, 4, "5002");
      }
    } else {
      // 16 is the length of "a=sctp-port:5000".
      sdp.replace(sdp.find("a=sctp-port:5000"), 16, extra);
    }
    auto offer = parseSdp(sdp);
    ASSERT_TRUE(offer.ok());
    FixedVideo video;
    auto answer = createAnswer(*offer, params(&video));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->transport.sctpPort, port);
    // Our own port stays 5000 in the answer.
    auto parsed = parseSdp(answer->sdp);
    ASSERT_TRUE(parsed.ok());
    const SdpMedia& data = parsed->media.back();
    EXPECT_EQ(legacy ? data.formats.front() : std::string(*data.attribute("sctp-port")), "5000");
  }
}

TEST(SdpAnswer, AnOfferWithoutBundleGetsATransportPerSection) {
  OfferText text;
  text.group.clear();
  text.data = kDataTransport;
  // The two setups are opposite, so we end up passive for video and active for data. A role taken
  // from the wrong section would show.
  text.video.setup = "active";
  text.data.setup = "passive";
  text.videoExtra = "a=candidate:1 1 udp 2122260223 192.0.2.10 50000 typ host\r\n";
  text.dataExtra =
      "a=candidate:2 1 udp 2122260223 192.0.2.20 50001 typ host\r\na=end-of-candidates\r\n";
  // The credentials of our second ICE agent, unlike those in params() so that the sections can be
  // told apart.
  const LocalIce second{"ufrag456", "abcdefghijklmn0123456789"};
  struct Case {
    const char* name;
    bool withVideo;  // a media part that takes the video section
  };
  for (const Case c : {Case{"video and data", true}, Case{"video refused", false}}) {
    SCOPED_TRACE(c.name);
    auto offer = parseSdp(text.sdp());
    ASSERT_TRUE(offer.ok());
    FixedVideo video;
    auto p = params(c.withVideo ? &video : nullptr);
    // Two sections need a second agent; one does not.
    EXPECT_EQ(createAnswer(*offer, p).ok(), !c.withVideo);
    // The same parameters are used again with only the second agent added, so that alone turns the
    // refusal of two sections into an answer.
    p.unbundledIce = second;
    auto answer = createAnswer(*offer, p);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    auto parsed = parseSdp(answer->sdp);
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed->attribute("group"));
    const SdpMedia& v = parsed->media[0];
    const SdpMedia& d = parsed->media[1];
    EXPECT_EQ(d.port, 9);
    if (!c.withVideo) {
      // One section left: it keeps our first agent, as any single section does.
      EXPECT_EQ(v.port, 0);
      EXPECT_FALSE(answer->unbundled);
      EXPECT_EQ(d.attribute("ice-ufrag"), "ufrag123");
      EXPECT_EQ(answer->transport.iceUfrag, kDataTransport.ufrag);
      EXPECT_EQ(answer->transport.bundleMid, "1");
      EXPECT_TRUE(answer->transport.hasData);
      continue;
    }
    // Each section: our own agent's credentials, and the role its own setup leaves us.
    EXPECT_EQ(v.port, 9);
    EXPECT_EQ(v.attribute("ice-ufrag"), "ufrag123");
    EXPECT_EQ(v.attribute("ice-pwd"), "0123456789abcdefghijklmn");
    EXPECT_EQ(v.attribute("setup"), "passive");
    EXPECT_EQ(d.attribute("ice-ufrag"), second.ufrag);
    EXPECT_EQ(d.attribute("ice-pwd"), second.pwd);
    EXPECT_EQ(d.attribute("setup"), "active");
    EXPECT_EQ(v.attribute("fingerprint"), "sha-256 AA:BB");
    EXPECT_EQ(d.attribute("fingerprint"), "sha-256 AA:BB");

    // Each transport is its own section's: credentials, fingerprint, role, candidates.
    ASSERT_TRUE(answer->unbundled);
    // Holds references into the answer and to the two constants, all of which outlive the loop
    // below. The first section's transport is in answer->transport and the second's in
    // answer->unbundled.
    struct Want {
      const OfferTransport& got;
      const Transport& offered;
      std::string fingerprint;
      int index;
      bool weAreServer;
      bool video;  // the video section's transport, else the data section's
      std::string candidate;
      bool endOfCandidates;
    };
    for (const Want& w :
         {Want{answer->transport, kVideoTransport, "0A:0B:0C", 0, true, true, "192.0.2.10", false},
          Want{*answer->unbundled, kDataTransport, "1A:1B:1C", 1, false, false, "192.0.2.20",
               true}}) {
      SCOPED_TRACE(w.index);
      EXPECT_EQ(w.got.iceUfrag, w.offered.ufrag);
      EXPECT_EQ(w.got.icePwd, w.offered.pwd);
      EXPECT_EQ(w.got.fingerprint, w.fingerprint);
      // Works because the builder's mids equal the section indexes here.
      EXPECT_EQ(w.got.bundleMid, std::to_string(w.index));
      EXPECT_EQ(w.got.bundleIndex, w.index);
      EXPECT_EQ(w.got.dtlsServer, w.weAreServer);
      EXPECT_EQ(w.got.hasVideo, w.video);
      EXPECT_EQ(w.got.hasData, !w.video);
      // Has to stop the test on failure, as the next line reads element 0.
      ASSERT_EQ(w.got.candidates.size(), 1u);
      EXPECT_EQ(w.got.candidates[0].address, w.candidate);
      EXPECT_EQ(w.got.endOfCandidates, w.endOfCandidates);
    }
    EXPECT_EQ(answer->unbundled->dataMid, "1");
    EXPECT_EQ(answer->unbundled->sctpPort, 5000);
  }
}

TEST(SdpAnswer, RefusesShapesOneTransportCannotServe) {
  OfferText noBundle;
  noBundle.group.clear();
  OfferText holdconn;
  holdconn.video.setup = "holdconn";
  OfferText noUsableFingerprint;
  // One entry uses a hash we do not check, the other a known hash with a value that is not hex.
  // Both are skipped, which leaves nothing to verify the peer with.
  noUsableFingerprint.video.fingerprints = {"md5 01:02", "sha-256 not-hex"};
  OfferText taggedWithoutCredentials;  // the other section's credentials do not stand in
  // Only setup is left in the tagged section. The complete data transport is not used instead,
  // because the video section is accepted here; it would be if the tagged section were rejected.
  taggedWithoutCredentials.video = Transport{};
  taggedWithoutCredentials.data = kDataTransport;
  const std::vector<std::pair<const char*, OfferText>> cases = {
      {"two sections without BUNDLE, and no second agent", noBundle},
      {"setup:holdconn", holdconn},
      {"no fingerprint we can check", noUsableFingerprint},
      {"tagged section without ice credentials", taggedWithoutCredentials},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto offer = parseSdp(text.sdp());
    ASSERT_TRUE(offer.ok());
    FixedVideo video;
    EXPECT_FALSE(createAnswer(*offer, params(&video)).ok());
  }
}

TEST(SdpAnswer, TrickledCandidatesOfAnUnusedTransportAreNotOurs) {
  OfferText perSection;
  perSection.data = kDataTransport;
  // In one offer the data section has credentials of its own, in the other both sections repeat
  // the same ones. That difference decides whether a candidate for mid 1 concerns us.
  auto separate = parseSdp(perSection.sdp());
  auto shared = parseSdp(OfferText{}.sdp());
  ASSERT_TRUE(separate.ok() && shared.ok());
  FixedVideo video;
  auto a = createAnswer(*separate, params(&video));
  auto b = createAnswer(*shared, params(&video));
  ASSERT_TRUE(a.ok() && b.ok());
  struct Case {
    const char* name;
    std::string mid;
    std::optional<int> index;
    bool separateTransports;
    bool ours;
  };
  // A candidate is turned away only when its mid or index points to a section with another
  // transport. With neither given, or with a mid the offer does not have, it is accepted.
  const std::vector<Case> cases = {
      {"tagged mid", "0", std::nullopt, true, true},
      {"other section's mid", "1", std::nullopt, true, false},
      {"other section's index", "", 1, true, false},
      {"tagged index", "", 0, true, true},
      {"no mid or index", "", std::nullopt, true, true},
      {"unknown mid", "7", std::nullopt, true, true},
      {"other mid, one shared transport", "1", 1, false, true},
  };
  for (const auto& c : cases) {
    // Offer and transport have to come from the same answer, so both are chosen by the same flag.
    const auto& offer = c.separateTransports ? *separate : *shared;
    const auto& t = c.separateTransports ? a->transport : b->transport;
    EXPECT_EQ(candidateForTransport(offer, t, c.mid, c.index), c.ours) << c.name;
  }
}

}  // namespace
}  // namespace kelto::rtc
