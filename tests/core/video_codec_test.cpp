/*
 * Checks how a video codec is chosen from a browser's SDP offer, and which H.264 profile is read
 * from it. Small offers are built as text by offer(), turned into a description by parsed(), and
 * handed to selectSessionVideoCodec with a preference and a resolver callback that has the last
 * word on the codec. outcome() flattens the result to one string, so that a table can hold codec
 * ids and error texts in the same column. One test runs the same path on a recorded Chromium
 * offer.
 */
#include "core/video_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelto::core {

namespace {

// An offer with one media section per entry: "<type> <port> <pt>:<rtpmap>[|<fmtp>],...".
std::string offer(
    std::initializer_list<std::pair<std::string, std::vector<std::string>>> sections) {
  // The entry {"video 9", {"102:H264/90000|packetization-mode=1"}} becomes "m=video 9
  // UDP/TLS/RTP/SAVPF 102", then "a=rtpmap:102 H264/90000" and "a=fmtp:102 packetization-mode=1".
  // The attributes are collected apart from the formats because the m= line has to come before
  // them.
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const auto& [head, codecs] : sections) {
    std::string formats;
    std::string attrs;
    for (const auto& c : codecs) {
      auto colon = c.find(':');
      std::string pt = c.substr(0, colon);
      formats += " " + pt;
      // An entry without a colon is listed as a format but gets no rtpmap line, which is how the
      // "format without rtpmap" case is made.
      if (colon == std::string::npos) continue;
      auto bar = c.find('|', colon);
      // Without a bar the length wraps to a huge number, which substr cuts at the end of the
      // string, so the whole rest is taken as the rtpmap.
      attrs += "a=rtpmap:" + pt + " " + c.substr(colon + 1, bar - colon - 1) + "\r\n";
      if (bar != std::string::npos) attrs += "a=fmtp:" + pt + " " + c.substr(bar + 1) + "\r\n";
    }
    auto sp = head.find(' ');
    s += "m=" + head.substr(0, sp) + " " + head.substr(sp + 1) + " UDP/TLS/RTP/SAVPF" + formats +
         "\r\n" + attrs;
  }
  return s;
}

using media::VideoCodec;

// The resolver for tests that are about the offer alone: SelectWaylandRemoteVideoCodec returns the
// codec it is given, as a test below checks.
Result<VideoCodec> passThrough(const Context& ctx, VideoCodec c) {
  return SelectWaylandRemoteVideoCodec(ctx, c);
}

rtc::SessionDescription parsed(std::string_view sdp) {
  auto offer = rtc::parseSdp(sdp);
  EXPECT_TRUE(offer.ok()) << sdp;
  // EXPECT does not leave the function, so a failed parse is reported and the caller goes on with
  // an empty description instead of reading a missing value.
  return offer.ok() ? std::move(*offer) : rtc::SessionDescription{};
}

// The codec's id, or the error text.
std::string outcome(const Result<VideoCodec>& got) {
  return got.ok() ? std::string(media::info(*got).id) : got.error().message;
}

const std::string kNoCodec(kNoCompatibleVideoCodecText);
const std::string kNotOffered(kLocalCodecNotOfferedText);

TEST(SelectSessionVideoCodec, Table) {
  const std::string both =
      offer({{"video 9", {"96:VP8/90000", "102:H264/90000|packetization-mode=1"}}});
  const std::string vp8Only = offer({{"video 9", {"96:VP8/90000"}}});
  const std::string h264Only = offer({{"video 9", {"102:H264/90000|packetization-mode=1"}}});
  struct Case {
    const char* name;
    std::string sdp;
    std::string preference;
    std::string want;  // codec, or the error text
  };
  // The fallback goes one way only: a preference for h264 settles for vp8, but a vp8 preference
  // with only h264 on offer is an error. Preferences other than the exact text "vp8" behave like
  // h264. H.264 counts only at clock rate 90000 and with packetization-mode=1; a missing mode
  // means 0, so such a format is passed over. Sections with port 0 are disabled and do not count.
  const std::vector<Case> cases = {
      {"both, default preference", both, "h264", "h264"},
      {"both, vp8 preference", both, "vp8", "vp8"},
      {"both, VP8 upper case is not vp8", both, "VP8", "h264"},
      {"both, empty preference", both, "", "h264"},
      {"vp8 only, h264 preference", vp8Only, "h264", "vp8"},
      {"h264 only, vp8 preference", h264Only, "vp8", kNoCodec},
      {"h264 only, h264 preference", h264Only, "h264", "h264"},
      {"only video section has port 0",
       offer({{"video 0", {"96:VP8/90000", "102:H264/90000|packetization-mode=1"}}}), "h264",
       kNoCodec},
      {"lower-case h264 at 90000", offer({{"video 9", {"102:h264/90000|packetization-mode=1"}}}),
       "h264", "h264"},
      {"h264 at 80000 is not h264",
       offer({{"video 9", {"102:H264/80000|packetization-mode=1", "96:VP8/90000"}}}), "h264",
       "vp8"},
      {"neither codec", offer({{"video 9", {"98:VP9/90000", "45:AV1/90000"}}}), "h264", kNoCodec},
      {"codecs only in audio", offer({{"audio 9", {"96:VP8/90000"}}}), "h264", kNoCodec},
      {"format without rtpmap", offer({{"video 9", {"96"}}}), "h264", kNoCodec},
      {"payload type over 127", offer({{"video 9", {"200:VP8/90000"}}}), "h264", kNoCodec},
      {"non-numeric format", offer({{"video 9", {"x:VP8/90000"}}}), "h264", kNoCodec},
      {"rtpmap in another section does not count",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=video 9 UDP/TLS/RTP/SAVPF 97\r\n"
       "a=rtpmap:96 VP8/90000\r\n",
       "h264", kNoCodec},
      {"h264 in packetization mode 0 only, and vp8",
       offer({{"video 9", {"102:H264/90000|packetization-mode=0", "96:VP8/90000"}}}), "h264",
       "vp8"},
      {"h264 without format parameters (mode 0) only", offer({{"video 9", {"102:H264/90000"}}}),
       "h264", kNoCodec},
      {"h264 in modes 0 and 1",
       offer({{"video 9",
               {"100:H264/90000|packetization-mode=0;profile-level-id=42e01f",
                "102:H264/90000|profile-level-id=42e01f;packetization-mode=1"}}}),
       "h264", "h264"},
      {"second video section offers vp8",
       offer({{"video 0", {"102:H264/90000|packetization-mode=1"}}, {"video 9", {"96:VP8/90000"}}}),
       "h264", "vp8"},
  };
  for (const auto& c : cases) {
    auto got = selectSessionVideoCodec(Context::root(), parsed(c.sdp), c.preference, passThrough);
    EXPECT_EQ(outcome(got), c.want) << c.name;
  }
}

TEST(SelectSessionVideoCodec, ResolverDecidesAndItsErrorsPassThrough) {
  const auto both =
      parsed(offer({{"video 9", {"96:VP8/90000", "102:H264/90000|packetization-mode=1"}}}));
  const auto h264Only = parsed(offer({{"video 9", {"102:H264/90000|packetization-mode=1"}}}));
  // Stays empty if the resolver is not called, so the check below proves both that it ran and that
  // it was asked about the preferred codec.
  std::optional<VideoCodec> asked;
  auto toVp8 = [&](const Context&, VideoCodec c) -> Result<VideoCodec> {
    asked = c;
    return VideoCodec::vp8;
  };
  auto got = selectSessionVideoCodec(Context::root(), both, "h264", toVp8);
  EXPECT_EQ(asked, VideoCodec::h264);
  EXPECT_EQ(outcome(got), "vp8");

  // The resolver's answer is held against the offer again: h264 is chosen first, the resolver
  // turns it into vp8, and the offer has no vp8.
  EXPECT_EQ(outcome(selectSessionVideoCodec(Context::root(), h264Only, "h264", toVp8)),
            kNotOffered);

  auto failing = [](const Context&, VideoCodec) -> Result<VideoCodec> {
    return makeError("no encoder");
  };
  EXPECT_EQ(outcome(selectSessionVideoCodec(Context::root(), both, "h264", failing)), "no encoder");
}

TEST(SelectSessionVideoCodec, RealChromiumOffer) {
  std::ifstream in(std::string(KELTO_RTC_FIXTURES) + "/chromium_offer_video_recvonly_control.sdp");
  std::stringstream ss;
  ss << in.rdbuf();
  const auto chromium = parsed(ss.str());
  EXPECT_EQ(outcome(selectSessionVideoCodec(Context::root(), chromium, "h264", passThrough)),
            "h264");
  EXPECT_EQ(pickH264ProfileLevelID(chromium), "42e01f");
  // The track's format line carries the profile found in the offer, joined with packetization mode
  // 1. VP8 has no such parameters, so its line stays empty.
  const auto codec = screenVideoTrackCodec(VideoCodec::h264, chromium);
  EXPECT_EQ(codec.mimeType, "video/H264");
  EXPECT_EQ(codec.sdpFmtpLine,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(screenVideoTrackCodec(VideoCodec::vp8, chromium).mimeType, "video/VP8");
  EXPECT_EQ(screenVideoTrackCodec(VideoCodec::vp8, chromium).sdpFmtpLine, "");
}

TEST(SelectWaylandRemoteVideoCodec, ReturnsItsInput) {
  for (const auto& c : media::kVideoCodecs) {
    auto got = SelectWaylandRemoteVideoCodec(Context::root(), c.codec);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.codec);
  }
}

// 42e01f wins wherever it stands, then 42001f; failing both, the first value found is taken, as
// with 4d001f before 640c1f. The name is matched without regard to case and the result is in lower
// case. The value is the run of hex digits after the equals sign, with no check on its length:
// "abcdef0123xyz" gives "abcdef0123" and "42e01" is kept.
TEST(PickH264ProfileLevelID, Table) {
  // The attribute lines of a video section.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=fmtp:1 profile-level-id=640C1F\r\na=fmtp:2 profile-level-id=42e01f\r\n", "42e01f"},
      {"a=fmtp:1 profile-level-id=640C1F\r\n", "640c1f"},
      {"a=fmtp:1 profile-level-id=;packetization-mode=1\r\n", ""},
      {"a=fmtp:1 PROFILE-LEVEL-ID=42E01F\r\n", "42e01f"},
      {"a=fmtp:1 profile-level-id=4d001f\r\na=fmtp:2 profile-level-id=42001f\r\n", "42001f"},
      {"a=fmtp:1 profile-level-id=42001f\r\na=fmtp:2 profile-level-id=42e01f\r\n", "42e01f"},
      {"a=fmtp:1 profile-level-id=abcdef0123xyz\r\n", "abcdef0123"},
      {"a=fmtp:1 profile-level-id=4d001f\r\na=fmtp:2 profile-level-id=640c1f\r\n", "4d001f"},
      {"a=fmtp:1 x profile-level-id=42e01\r\n", "42e01"},
      {"a=rtpmap:1 H264/90000\r\n", ""},
      {"", ""},
      // The whole description counts, not only the format parameters.
      {"a=x-note:profile-level-id=42e01f\r\n", "42e01f"},
  };
  for (const auto& [lines, want] : cases) {
    // The header is the least the cases need; the attribute lines follow the m= line and so belong
    // to the video section.
    const std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 1 2\r\n" + lines;
    EXPECT_EQ(pickH264ProfileLevelID(parsed(sdp)), want) << lines;
  }
  // Every section is read, in order.
  EXPECT_EQ(pickH264ProfileLevelID(parsed("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 1\r\n"
                                          "a=fmtp:1 profile-level-id=4d001f\r\n"
                                          "m=video 9 UDP/TLS/RTP/SAVPF 2\r\n"
                                          "a=fmtp:2 profile-level-id=42001f\r\n")),
            "42001f");
  // The session level first, as it comes first in the text.
  EXPECT_EQ(pickH264ProfileLevelID(parsed("v=0\r\na=x-note:profile-level-id=4d001f\r\n"
                                          "m=audio 9 UDP/TLS/RTP/SAVPF 1\r\n"
                                          "a=fmtp:1 profile-level-id=640c1f\r\n")),
            "4d001f");
}

}  // namespace
}  // namespace kelto::core
