/*
 * Checks how a session's video codec is chosen from an SDP offer and a preference, and how an
 * H.264 profile is picked from the offer's text. Most offers are built by a small helper, and one
 * is a fixture file. The selection picks a codec that the offer allows, hands it to a resolver
 * callback and holds the resolver's answer against the offer again. The tables use a resolver that
 * returns its input, so they show the selection's own choice; other tests put in resolvers that
 * change the codec or fail.
 */
#include "rtc/video_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kelto::rtc {
namespace {

// An offer with one media section per entry: "<type> <port> <pt>:<rtpmap>,...".
std::string offer(
    std::initializer_list<std::pair<std::string, std::vector<std::string>>> sections) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const auto& [head, codecs] : sections) {
    std::string formats;
    std::string attrs;
    for (const auto& c : codecs) {
      // An entry without a colon, such as "96", is listed as a format but gets no rtpmap: find
      // gives npos, and substr(0, npos) is the whole entry.
      auto colon = c.find(':');
      std::string pt = c.substr(0, colon);
      formats += " " + pt;
      if (colon != std::string::npos)
        attrs += "a=rtpmap:" + pt + " " + c.substr(colon + 1) + "\r\n";
    }
    // The head is split at its space: "video 9" with 96 and 102 becomes "m=video 9
    // UDP/TLS/RTP/SAVPF 96 102", followed by the rtpmap lines of that section only.
    auto sp = head.find(' ');
    s += "m=" + head.substr(0, sp) + " " + head.substr(sp + 1) + " UDP/TLS/RTP/SAVPF" + formats +
         "\r\n" + attrs;
  }
  return s;
}

Result<std::string> passThrough(const Context& ctx, const std::string& c) {
  return SelectWaylandRemoteVideoCodec(ctx, c);
}

// Held as std::string so that an expected error text fits in the same field as an expected codec
// name.
const std::string kNoCodec(kNoCompatibleVideoCodecText);
const std::string kInvalid(kInvalidVideoOfferText);
const std::string kNotOffered(kLocalCodecNotOfferedText);

TEST(SelectSessionVideoCodec, Table) {
  const std::string both = offer({{"video 9", {"96:VP8/90000", "102:H264/90000"}}});
  const std::string vp8Only = offer({{"video 9", {"96:VP8/90000"}}});
  const std::string h264Only = offer({{"video 9", {"102:H264/90000"}}});
  struct Case {
    const char* name;
    std::string sdp;
    std::string preference;
    std::string want;  // codec, or the error text
  };
  // Only the exact text "vp8" asks for VP8; "VP8" and an empty preference act as h264. The
  // fallback goes one way: an h264 preference accepts an offer with VP8 alone, while a vp8
  // preference does not accept one with H264 alone. A codec counts only when its rtpmap stands in
  // a video section with a port other than 0, for a payload type that the same section lists.
  const std::vector<Case> cases = {
      {"both, default preference", both, "h264", "h264"},
      {"both, vp8 preference", both, "vp8", "vp8"},
      {"both, VP8 upper case is not vp8", both, "VP8", "h264"},
      {"both, empty preference", both, "", "h264"},
      {"vp8 only, h264 preference", vp8Only, "h264", "vp8"},
      {"h264 only, vp8 preference", h264Only, "vp8", kNoCodec},
      {"h264 only, h264 preference", h264Only, "h264", "h264"},
      {"only video section has port 0", offer({{"video 0", {"96:VP8/90000", "102:H264/90000"}}}),
       "h264", kNoCodec},
      {"lower-case h264 at 90000", offer({{"video 9", {"102:h264/90000"}}}), "h264", "h264"},
      {"h264 at 80000 is not h264", offer({{"video 9", {"102:H264/80000", "96:VP8/90000"}}}),
       "h264", "vp8"},
      {"neither codec", offer({{"video 9", {"98:VP9/90000", "45:AV1/90000"}}}), "h264", kNoCodec},
      {"codecs only in audio", offer({{"audio 9", {"96:VP8/90000"}}}), "h264", kNoCodec},
      {"format without rtpmap", offer({{"video 9", {"96"}}}), "h264", kNoCodec},
      {"payload type over 127", offer({{"video 9", {"200:VP8/90000"}}}), "h264", kNoCodec},
      {"non-numeric format", offer({{"video 9", {"x:VP8/90000"}}}), "h264", kNoCodec},
      {"rtpmap in another section does not count",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=video 9 UDP/TLS/RTP/SAVPF 97\r\n"
       "a=rtpmap:96 VP8/90000\r\n",
       "h264", kNoCodec},
      {"second video section offers vp8",
       offer({{"video 0", {"102:H264/90000"}}, {"video 9", {"96:VP8/90000"}}}), "h264", "vp8"},
      {"not sdp", "this is not a session description", "h264", kInvalid},
      {"empty", "", "h264", kInvalid},
  };
  for (const auto& c : cases) {
    auto got = selectSessionVideoCodec(Context::root(), c.sdp, c.preference, passThrough);
    // A codec and an error message are compared as one string, so a case that fails where it
    // should succeed prints the error.
    std::string text = got.ok() ? *got : got.error().message;
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(SelectSessionVideoCodec, ResolverDecidesAndItsErrorsPassThrough) {
  const std::string both = offer({{"video 9", {"96:VP8/90000", "102:H264/90000"}}});
  const std::string h264Only = offer({{"video 9", {"102:H264/90000"}}});
  // Keeps the codec the resolver was called with, to tell the selection's choice (h264) from the
  // resolver's answer (vp8).
  std::string asked;
  auto toVp8 = [&](const Context&, const std::string& c) -> Result<std::string> {
    asked = c;
    return std::string("vp8");
  };
  auto got = selectSessionVideoCodec(Context::root(), both, "h264", toVp8);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(asked, "h264");
  EXPECT_EQ(*got, "vp8");

  // The resolver answers vp8 again, but this offer has only H264: the answer must be a codec the
  // offer holds, not just a known one.
  got = selectSessionVideoCodec(Context::root(), h264Only, "h264", toVp8);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kNotOffered);

  auto unknown = [](const Context&, const std::string&) -> Result<std::string> {
    return std::string("av1");
  };
  got = selectSessionVideoCodec(Context::root(), both, "h264", unknown);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kNotOffered);

  // The resolver's own error comes out with its message unchanged, not replaced by the text for a
  // codec that was not offered.
  auto failing = [](const Context&, const std::string&) -> Result<std::string> {
    return makeError("no encoder");
  };
  got = selectSessionVideoCodec(Context::root(), both, "h264", failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "no encoder");
}

TEST(SelectSessionVideoCodec, RealChromiumOffer) {
  // A fixture that cannot be opened leaves the text empty, which the selection reports as an
  // invalid offer, so the test fails at the ASSERT below instead of passing unnoticed.
  std::ifstream in(std::string(KELTO_RTC_FIXTURES) + "/chromium_offer_video_recvonly_control.sdp");
  std::stringstream ss;
  ss << in.rdbuf();
  auto got = selectSessionVideoCodec(Context::root(), ss.str(), "h264", passThrough);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "h264");
  EXPECT_EQ(pickH264ProfileLevelID(ss.str()), "42e01f");
}

TEST(SelectWaylandRemoteVideoCodec, ReturnsItsInput) {
  // Empty and unknown names come back too: this resolver does no checking, which leaves that to
  // the selection.
  for (const char* c : {"h264", "vp8", "", "anything"}) {
    auto got = SelectWaylandRemoteVideoCodec(Context::root(), c);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c);
  }
}

TEST(PickH264ProfileLevelID, Table) {
  // 42e01f wins wherever it stands, and 42001f wins over 4d001f. With neither present, the first
  // value listed is expected. The key matches in either case and the result is in lower case. The
  // value ends at the first character that is no hex digit and its length is not checked:
  // "abcdef0123xyz" gives ten digits, "42e01" gives five.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=fmtp:1 profile-level-id=640C1F\r\na=fmtp:2 profile-level-id=42e01f\r\n", "42e01f"},
      {"a=fmtp:1 profile-level-id=640C1F\r\n", "640c1f"},
      {"a=fmtp:1 profile-level-id=;packetization-mode=1\r\n", ""},
      {"a=fmtp:1 PROFILE-LEVEL-ID=42E01F\r\n", "42e01f"},
      {"a=fmtp:1 profile-level-id=4d001f\r\na=fmtp:2 profile-level-id=42001f\r\n", "42001f"},
      {"a=fmtp:1 profile-level-id=42001f\r\na=fmtp:2 profile-level-id=42e01f\r\n", "42e01f"},
      {"a=fmtp:1 profile-level-id=abcdef0123xyz\r\n", "abcdef0123"},
      {"a=fmtp:1 profile-level-id=4d001f\r\na=fmtp:2 profile-level-id=640c1f\r\n", "4d001f"},
      {"no key here", ""},
      {"", ""},
      {"x profile-level-id=42e01", "42e01"},
  };
  for (const auto& [sdp, want] : cases)
    EXPECT_EQ(pickH264ProfileLevelID(sdp), want) << sdp;
}

}  // namespace
}  // namespace kelto::rtc
