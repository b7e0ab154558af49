// The viewer's offer as the screen media answer it: a fresh peer connection (gathering only on
// loopback, and never started), the offer applied, the video codec chosen, the screen track
// added and the answer created. A first line "~<codec>" is the TARVO_VIDEO_CODEC preference
// (default "h264"); the rest is the offer's SDP.
//
// Nothing crashes, hangs or leaks, and an answer we give is one a browser can apply: it parses,
// has the offer's sections in the offer's order, and carries the screen track in one video
// section at most, with one payload type the offer gave that section for the chosen codec at
// 90000 Hz.
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "core/video_codec.h"
#include "rtc/media_peer_connection.h"
#include "rtc/sdp.h"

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

  std::atomic<std::uint64_t> generation{0};
  MediaPeerConnectionOptions options;
  options.localAddresses = {"127.0.0.1"};
  options.loopbackOnly = true;
  auto pc = newPeerConnection(
      {}, [](const std::string&) {}, [](std::shared_ptr<DataChannel>) {}, 8000, generation,
      [] { return std::int64_t{8000}; }, options);
  if (!pc) fail("cannot build a peer connection");

  const auto offer = parseSdp(text);
  if (offer && (*pc)->setRemoteOffer(*offer)) {
    auto codec = core::selectSessionVideoCodec(Context::root(), *offer, preference,
                                               core::SelectWaylandRemoteVideoCodec);
    if (codec) {
      const RtpCodecCapability capability = core::screenVideoTrackCodec(*codec, *offer);
      auto track = newLocalSampleTrack(capability, "video", "screen");
      if (!track) fail("the screen track cannot be made");
      auto sender = (*pc)->addTrack(*track);
      if (!sender) fail("the screen track cannot be added");
      const std::uint32_t ssrc = (*sender)->getParameters().encodings.at(0).ssrc;
      if (auto answer = (*pc)->createAnswer()) {
        checkAnswer(*offer, *answer, capability, ssrc);
      }
    }
  }
  (*pc)->close();
  return 0;
}
