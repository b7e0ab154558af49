// The choice of the screen stream's video codec from the viewer's offer: H.264 or VP8, after
// the preference setting and what this computer can encode; and the codec the screen track
// announces for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "media/codec.h"
#include "rtc/parse/rtp_codec.h"
#include "rtc/parse/sdp.h"

namespace kelto::core {

inline constexpr std::string_view kNoCompatibleVideoCodecText =
    "O visualizador não oferece um codec de vídeo compatível. Atualize o aplicativo do técnico e "
    "reconecte.";
inline constexpr std::string_view kLocalCodecNotOfferedText =
    "O codec disponível neste computador não é oferecido pelo visualizador. Atualize o aplicativo "
    "do técnico e reconecte.";

// Maps the codec the offer allows to the one this computer will really produce.
using VideoCodecResolver =
    std::function<Result<media::VideoCodec>(const Context& ctx, media::VideoCodec codec)>;

// The codec for this offer. Only the preference "vp8" prefers VP8; H.264 is taken when
// offered, VP8 otherwise. A codec counts as offered when a video section with a port lists a
// payload type (0..127) whose rtpmap names it at 90000 Hz.
Result<media::VideoCodec> selectSessionVideoCodec(const Context& ctx,
                                                  const rtc::SessionDescription& offer,
                                                  std::string_view preference,
                                                  const VideoCodecResolver& resolver);

// The resolver of this platform: every codec the offer allows can be encoded here.
Result<media::VideoCodec> SelectWaylandRemoteVideoCodec(const Context& ctx,
                                                        media::VideoCodec codec);

// The H.264 profile-level-id to announce: "42e01f" or "42001f" when any attribute of the offer
// has them (any section, any codec), else the first value found (lower case, its leading hex
// digits), else empty.
std::string pickH264ProfileLevelID(const rtc::SessionDescription& offer);

// The screen track's codec: H.264 announcing the offer's profile-level-id (pickH264ProfileLevelID,
// "42e01f" when it has none), or VP8.
rtc::RtpCodecCapability screenVideoTrackCodec(media::VideoCodec codec,
                                              const rtc::SessionDescription& offer);

}  // namespace kelto::core
