/*
 * Chooses a session's video codec from what the offer holds, the caller's preference and a
 * resolver's answer, and reads the H.264 profile from the offer's text. The offer has the last
 * word: a resolved codec that it lacks is an error.
 */
#include "rtc/video_codec.h"

#include <charconv>

#include "base/utf8.h"
#include "rtc/sdp.h"

namespace kelto::rtc {

Result<std::string> selectSessionVideoCodec(const Context& ctx, std::string_view offerSdp,
                                            std::string_view preference,
                                            const VideoCodecResolver& resolver) {
  auto offer = parseSdp(offerSdp);
  if (!offer) return makeError(std::string(kInvalidVideoOfferText));

  bool h264 = false;
  bool vp8 = false;
  for (const auto& m : offer->media) {
    // Port 0 marks a media section as refused or switched off.
    if (m.type != "video" || m.port == 0) continue;
    for (const auto& format : m.formats) {
      unsigned pt = 0;
      auto [p, ec] = std::from_chars(format.data(), format.data() + format.size(), pt);
      // The whole token must be a number from 0 to 127, so "96x" is passed over.
      if (ec != std::errc() || p != format.data() + format.size() || pt > 127) continue;
      auto codec = m.codec(static_cast<int>(pt));
      if (!codec || codec->clockRate != 90000) continue;
      if (utf8::asciiEqualFold(codec->name, "H264")) h264 = true;
      if (utf8::asciiEqualFold(codec->name, "VP8")) vp8 = true;
    }
  }

  // Any preference but "vp8" means H.264 when it is offered; an offer with VP8 alone gives "vp8"
  // even if "h264" was preferred.
  std::string candidate = (preference == "vp8" || !h264) ? "vp8" : "h264";
  if (candidate == "vp8" && !vp8) return makeError(std::string(kNoCompatibleVideoCodecText));
  auto resolved = resolver(ctx, candidate);
  if (!resolved) return resolved.error();
  // The resolver may answer with the other codec, so its answer is checked against the offer
  // again.
  if ((*resolved == "h264" && h264) || (*resolved == "vp8" && vp8)) return *resolved;
  return makeError(std::string(kLocalCodecNotOfferedText));
}

Result<std::string> SelectWaylandRemoteVideoCodec(const Context&, const std::string& codec) {
  return codec;
}

std::string pickH264ProfileLevelID(std::string_view offerSdp) {
  std::string lower;
  lower.reserve(offerSdp.size());
  for (char c : offerSdp)
    lower.push_back(utf8::asciiLower(c));
  // These two profiles win wherever they stand in the offer; otherwise the first one listed is
  // taken.
  if (lower.find("profile-level-id=42e01f") != std::string::npos) return "42e01f";
  if (lower.find("profile-level-id=42001f") != std::string::npos) return "42001f";
  constexpr std::string_view kKey = "profile-level-id=";
  auto at = lower.find(kKey);
  if (at == std::string::npos) return {};
  std::string run;
  // Stops at the first character that is not a hex digit: "640C1F;x" gives "640c1f". The length is
  // not checked.
  for (std::size_t i = at + kKey.size(); i < lower.size(); ++i) {
    char c = lower[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      run.push_back(c);
    } else {
      break;
    }
  }
  return run;
}

}  // namespace kelto::rtc
