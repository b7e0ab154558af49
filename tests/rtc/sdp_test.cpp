#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelto::rtc {
namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::string(KELTO_RTC_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kChromiumOffer = "chromium_offer_video_recvonly_control.sdp";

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
  EXPECT_EQ(video.formats.front(), "96");
  EXPECT_TRUE(video.hasAttribute("recvonly"));
  EXPECT_TRUE(video.hasAttribute("rtcp-mux"));

  auto vp8 = video.codec(96);
  ASSERT_TRUE(vp8.has_value());
  EXPECT_EQ(vp8->name, "VP8");
  EXPECT_EQ(vp8->clockRate, 90000u);
  EXPECT_EQ(vp8->feedback,
            (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  auto h264 = video.codec(108);
  ASSERT_TRUE(h264.has_value());
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(h264->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  auto rtx = video.codec(97);
  ASSERT_TRUE(rtx.has_value());
  EXPECT_EQ(rtx->fmtp, "apt=96");
  EXPECT_FALSE(video.codec(55).has_value());

  const SdpMedia& data = sd->media[1];
  EXPECT_EQ(data.type, "application");
  EXPECT_EQ(data.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.attribute("max-message-size"), "262144");
  EXPECT_EQ(sd->transportAttribute(data, "setup"), "actpass");
}

TEST(SdpParse, RejectsMalformedInput) {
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
  for (std::size_t i = 0; i <= kMaxSdpMediaSections; ++i)
    many += "m=video 9 RTP/AVP 96\r\n";
  EXPECT_FALSE(parseSdp(many).ok());
}

TEST(SdpParse, AcceptsBareLineFeedsAndPortCounts) {
  auto sd = parseSdp("v=0\nm=video 5004/2 RTP/AVP 96\na=rtpmap:96 vp8/90000/1\n");
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->media[0].port, 5004);
  auto c = sd->media[0].codec(96);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "vp8");
  EXPECT_EQ(c->parameters, "1");
}

TEST(SdpParse, CodecWithBrokenRtpmapIsAbsent) {
  auto sd = parseSdp("v=0\nm=video 9 RTP/AVP 96 97\na=rtpmap:96 VP8\na=rtpmap:97 VP8/abc\n");
  ASSERT_TRUE(sd.ok());
  EXPECT_FALSE(sd->media[0].codec(96));
  EXPECT_FALSE(sd->media[0].codec(97));
}

class FixedVideo : public VideoAnswerer {
 public:
  std::optional<VideoSectionAnswer> answerVideo(const SdpMedia& offered) override {
    seen = offered.mid();
    ++calls;
    VideoSectionAnswer a;
    auto c = offered.codec(96);
    if (!c) return std::nullopt;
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

AnswerParams params(VideoAnswerer* video) {
  return AnswerParams{"ufrag123", "0123456789abcdefghijklmn", "sha-256 AA:BB", 262144, video};
}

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
  EXPECT_EQ(data.attribute("setup"), "active");
  EXPECT_EQ(data.attribute("ice-ufrag"), "ufrag123");
  EXPECT_EQ(data.attribute("ice-pwd"), "0123456789abcdefghijklmn");
  EXPECT_EQ(data.attribute("fingerprint"), "sha-256 AA:BB");
  EXPECT_EQ(data.attribute("sctp-port"), "5000");
  EXPECT_EQ(data.attribute("max-message-size"), "262144");

  const OfferTransport& t = answer->transport;
  EXPECT_EQ(t.iceUfrag, "M8cV");
  EXPECT_EQ(t.icePwd, "OK429TNKYW/58PeVhGcc/5s+");
  EXPECT_EQ(t.fingerprintAlgorithm, "sha-256");
  EXPECT_EQ(t.fingerprint.substr(0, 8), "3E:CB:CA");
  EXPECT_EQ(t.bundleMid, "1");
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
  EXPECT_EQ(v.port, 9);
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
  EXPECT_EQ(answer->transport.bundleMid, "0");
  EXPECT_EQ(answer->transport.bundleIndex, 0);
}

// One track, one video section: a second video section the offer bundles (even under the
// same mid) is rejected, not answered with the same stream again.
TEST(SdpAnswer, OnlyTheFirstAcceptedVideoSectionCarriesTheTrack) {
  const std::string base = fixture(kChromiumOffer);
  const std::size_t video = base.find("m=video");
  const std::size_t data = base.find("m=application");
  const std::string section = base.substr(video, data - video);
  std::string group = base;
  group.replace(group.find("a=group:BUNDLE 0 1"), 18, "a=group:BUNDLE 0 1 2");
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
  auto without = [&](std::string_view line) {
    std::string s = base;
    std::size_t at;
    while ((at = s.find(line)) != std::string::npos)
      s.erase(at, s.find('\n', at) - at + 1);
    return s;
  };
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    std::size_t at;
    while ((at = s.find(from)) != std::string::npos)
      s.replace(at, from.size(), to);
    return s;
  };
  FixedVideo video;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no ice credentials", without("a=ice-ufrag")},
      {"no fingerprint", without("a=fingerprint")},
      {"setup active", replace("a=setup:actpass", "a=setup:active")},
      {"no rtcp-mux", without("a=rtcp-mux")},
      {"no bundle", without("a=group:BUNDLE")},
  };
  for (const auto& [name, text] : cases) {
    auto offer = parseSdp(text);
    ASSERT_TRUE(offer.ok()) << name;
    EXPECT_FALSE(createAnswer(*offer, params(&video)).ok()) << name;
  }
  // Without a media part and without a data section nothing is left to accept.
  auto dataless = parseSdp(replace("webrtc-datachannel", "other"));
  ASSERT_TRUE(dataless.ok());
  EXPECT_FALSE(createAnswer(*dataless, params(nullptr)).ok());
  EXPECT_TRUE(createAnswer(*dataless, params(&video)).ok());
}

TEST(SdpAnswer, UnusedSectionsAreRejectedWithPortZero) {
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

}  // namespace
}  // namespace kelto::rtc
