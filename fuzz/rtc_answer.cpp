// The viewer's offer as a screen connection answers it, without the connection: the offer
// parsed and checked as setRemoteOffer does (checkOffer, with the second transport of an offer
// without BUNDLE), the video codec chosen, the screen track's video section worked out
// (answerScreenVideo, what the connection's media part answers) and the answer written
// (createAnswer) with our side's credentials and fingerprint. A first line "~<codec>" is the
// TARVO_VIDEO_CODEC preference (default "h264"); the rest is the offer's SDP.
//
// No thread, socket or ICE agent per input: what only a real connection does (its certificate,
// the libnice agents taking the offer's credentials and candidates, the SSRC drawn by addTrack)
// is left to tests/rtc.
//
// Nothing crashes, hangs or leaks, and an answer we give is one a browser can apply: it parses,
// has the offer's sections in the offer's order, and carries the screen track in one video
// section at most, with one payload type the offer gave that section for the chosen codec at
// 90000 Hz.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "core/video_codec.h"
#include "rtc/media/media_engine.h"
#include "rtc/media/sample_track.h"
#include "rtc/media/screen_video_answer.h"
#include "rtc/parse/offer_check.h"
#include "rtc/parse/sdp.h"
#include "tests/rtc/screen_answerer.h"

namespace {

using namespace kelto;
using namespace kelto::rtc;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rtc_answer: %s\n", what);
  std::abort();
}

bool payloadType(std::string_view format, int& pt) {
  auto [p, ec] = std::from_chars(format.data(), format.data() + format.size(), pt);
  return ec == std::errc() && p == format.data() + format.size() && pt >= 0 && pt <= 127;
}

// The answer against the offer it answers and the track it sends.
void checkAnswer(const SessionDescription& offer, std::string_view answerSdp,
                 const RtpCodecCapability& track, std::uint32_t ssrc) {
  auto answer = parseSdp(answerSdp);
  if (!answer) fail("the answer does not parse");
  if (answer->media.size() != offer.media.size()) fail("the answer's sections differ in number");
  const std::string_view want = std::string_view(track.mimeType).substr(6);  // after "video/"
  int videoSections = 0;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& o = offer.media[i];
    const SdpMedia& a = answer->media[i];
    if (a.type != o.type) fail("an answered section changed its type");
    if (a.port == 0 || a.type != "video") continue;
    ++videoSections;
    if (a.formats.size() != 1) fail("a video section answers with more than one payload type");
    int pt = 0;
    if (!payloadType(a.formats[0], pt)) fail("the answer's payload type is not in 0..127");
    bool offered = false;
    for (const auto& f : o.formats) {
      int opt = 0;
      offered = offered || (payloadType(f, opt) && opt == pt);
    }
    if (!offered) fail("the answer's payload type was not offered in its section");
    auto codec = a.codec(pt);
    if (!codec || !utf8::asciiEqualFold(codec->name, want) || codec->clockRate != 90000) {
      fail("the answer's codec is not the track's");
    }
    if (a.attribute("ssrc").value_or("").find(std::to_string(ssrc) + " ") != 0) {
      fail("the answer's video section does not carry the track's ssrc");
    }
  }
  if (videoSections > 1) fail("the track is answered in more than one video section");
}

// Our side as a connection's ICE agents and certificate would give it.
AnswerParams ourSide(const SessionDescription& offer) {
  AnswerParams params;
  params.iceUfrag = "Kq3x";
  params.icePwd = "f0ZzQm1yW9vTgC7pLsAe2hBn";
  params.fingerprint =
      "sha-256 5B:0E:3A:C1:77:9D:12:F4:8A:6B:E0:33:C9:5D:71:08:AF:42:16:DB:94:2C:E7:5F:03:B8:6A:"
      "C4:19:7E:D2:80";
  if (offerNeedsSecondTransport(offer))
    params.unbundledIce = LocalIce{"Wd7p", "Yb4nR8sKc2Lq6TzHv0MxJ5uE"};
  return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > kMaxSdpBytes + 64) return 0;
  std::string preference = "h264";
  if (text.starts_with("~")) {
    const auto nl = text.find('\n');
    preference = std::string(text.substr(1, nl == std::string_view::npos ? nl : nl - 1));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }

  const auto offer = parseSdp(text);
  if (!offer) return 0;
  AnswerParams params = ourSide(*offer);
  if (!checkOffer(*offer, params, true)) return 0;
  auto codec = core::selectSessionVideoCodec(Context::root(), *offer, preference,
                                             core::SelectWaylandRemoteVideoCodec);
  if (!codec) return 0;
  const RtpCodecCapability capability = core::screenVideoTrackCodec(*codec, *offer);
  auto track = newLocalSampleTrack(capability, "video", "screen");
  if (!track) fail("the screen track cannot be made");
  constexpr std::uint32_t kSsrc = 0x5c4ee75c;
  const MediaEngine* engine = testing::screenEngine();
  if (engine == nullptr) fail("cannot build the screen media setup");
  testing::ScreenAnswerer answerer(
      *engine, ScreenVideoTrack{(*track)->codec(), (*track)->streamId() + " " + (*track)->id(),
                                kSsrc, "kelto-1"});
  params.video = &answerer;
  if (auto answer = createAnswer(*offer, params))
    checkAnswer(*offer, answer->sdp, capability, kSsrc);
  return 0;
}
