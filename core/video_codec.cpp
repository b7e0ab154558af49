/*
 * Chooses the video codec for a viewer's offer and describes the matching screen track. The offer
 * is reduced to two flags, H.264 and VP8; preference and flags give a candidate, and the resolver
 * may replace it with what this computer produces. The H.264 profile for the track is found
 * separately, by a text search through the offer's attributes.
 */
#include "core/video_codec.h"

#include <charconv>

#include "base/utf8.h"

namespace kelto::core {

using media::VideoCodec;

Result<VideoCodec> selectSessionVideoCodec(const Context& ctx, const rtc::SessionDescription& offer,
                                           std::string_view preference,
                                           const VideoCodecResolver& resolver) {
  bool h264 = false;
  bool vp8 = false;
  for (const auto& m : offer.media) {
    // Port 0 marks a media section as rejected in SDP, so its formats do not count.
    if (m.type != "video" || m.port == 0) continue;
    for (const auto& format : m.formats) {
      unsigned pt = 0;
      auto [p, ec] = std::from_chars(format.data(), format.data() + format.size(), pt);
      // The whole token must be a number: "96" passes, while "96x", an empty token and "300" are
      // skipped without failing the offer.
      if (ec != std::errc() || p != format.data() + format.size() || pt > 127) continue;
      auto codec = m.codec(static_cast<int>(pt));
      if (!codec || codec->clockRate != 90000) continue;
      const auto named = media::codecFromSdpName(codec->name);
      // H.264 counts only in a form the screen track can send: a viewer that offers it only
      // in packetization mode 0 would otherwise be chosen H.264 and then get no video at all.
      if (named == VideoCodec::h264 && rtc::canSendH264Format(codec->fmtp)) h264 = true;
      if (named == VideoCodec::vp8) vp8 = true;
    }
  }

  // H.264 needs both an offer and a preference other than "vp8". With that preference and an offer
  // of H.264 alone, the candidate is still VP8 and the next check fails; there is no fallback to
  // H.264.
  const VideoCodec candidate =
      (preference == media::info(VideoCodec::vp8).id || !h264) ? VideoCodec::vp8 : VideoCodec::h264;
  if (candidate == VideoCodec::vp8 && !vp8) {
    return makeError(std::string(kNoCompatibleVideoCodecText));
  }
  auto resolved = resolver(ctx, candidate);
  if (!resolved) return resolved.error();
  // The resolver may answer with the other codec, so its result is checked against the offer
  // again.
  if ((*resolved == VideoCodec::h264 && h264) || (*resolved == VideoCodec::vp8 && vp8)) {
    return *resolved;
  }
  return makeError(std::string(kLocalCodecNotOfferedText));
}

Result<VideoCodec> SelectWaylandRemoteVideoCodec(const Context&, VideoCodec codec) {
  return codec;
}

std::string pickH264ProfileLevelID(const rtc::SessionDescription& offer) {
  // Every attribute line of the offer, session and media level alike, in lower case: the whole
  // description is searched, not only the H.264 formats or the video sections.
  std::string fmtp;
  const auto add = [&fmtp](const std::vector<rtc::SdpAttribute>& attributes) {
    for (const auto& a : attributes) {
      for (char c : a.key)
        fmtp.push_back(utf8::asciiLower(c));
      fmtp.push_back(':');
      for (char c : a.value)
        fmtp.push_back(utf8::asciiLower(c));
      // The line feed is no hex digit, so it ends a value here; without it, a following
      // "candidate" attribute would add "ca" to the digits read below.
      fmtp.push_back('\n');
    }
  };
  add(offer.attributes);
  for (const auto& m : offer.media)
    add(m.attributes);
  // This value wins wherever it stands, even after a different profile earlier in the offer.
  if (fmtp.find("profile-level-id=42e01f") != std::string::npos) return "42e01f";
  if (fmtp.find("profile-level-id=42001f") != std::string::npos) return "42001f";
  constexpr std::string_view kKey = "profile-level-id=";
  const auto at = fmtp.find(kKey);
  if (at == std::string::npos) return {};
  std::string run;
  // "4D0032;packetization-mode=1", lower-cased above, yields "4d0032". The length is not checked,
  // and a value without leading hex digits gives an empty string, which screenVideoTrackCodec
  // replaces with its default.
  for (std::size_t i = at + kKey.size(); i < fmtp.size(); ++i) {
    const char c = fmtp[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) break;
    run.push_back(c);
  }
  return run;
}

rtc::RtpCodecCapability screenVideoTrackCodec(VideoCodec codec,
                                              const rtc::SessionDescription& offer) {
  rtc::RtpCodecCapability capability;
  capability.mimeType = std::string(media::info(codec).mimeType);
  capability.clockRate = media::info(codec).clockRate;
  if (codec == VideoCodec::h264) {
    std::string profile = pickH264ProfileLevelID(offer);
    if (profile.empty()) profile = "42e01f";
    capability.sdpFmtpLine = rtc::h264FmtpLine(profile);
  }
  return capability;
}

}  // namespace kelto::core
