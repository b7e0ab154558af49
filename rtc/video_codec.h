// The choice of the screen stream's video codec from the viewer's offer: H.264 or VP8, after
// the preference setting and what this computer can encode.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace kelto::rtc {

inline constexpr std::string_view kInvalidVideoOfferText =
    "O visualizador enviou uma oferta de vídeo inválida. Atualize o aplicativo do técnico e "
    "reconecte.";
inline constexpr std::string_view kNoCompatibleVideoCodecText =
    "O visualizador não oferece um codec de vídeo compatível. Atualize o aplicativo do técnico e "
    "reconecte.";
inline constexpr std::string_view kLocalCodecNotOfferedText =
    "O codec disponível neste computador não é oferecido pelo visualizador. Atualize o aplicativo "
    "do técnico e reconecte.";

// Maps the codec the offer allows to the one this computer will really produce.
using VideoCodecResolver =
    std::function<Result<std::string>(const Context& ctx, const std::string& codec)>;

// "h264" or "vp8" for this offer. Only the preference "vp8" prefers VP8; H.264 is taken when
// offered, VP8 otherwise.
Result<std::string> selectSessionVideoCodec(const Context& ctx, std::string_view offerSdp,
                                            std::string_view preference,
                                            const VideoCodecResolver& resolver);

// The resolver of this platform: every codec the offer allows can be encoded here.
Result<std::string> SelectWaylandRemoteVideoCodec(const Context& ctx, const std::string& codec);

// The H.264 profile-level-id to announce: "42e01f" or "42001f" when the offer has them, else the
// first value in the offer (lower case), else empty.
std::string pickH264ProfileLevelID(std::string_view offerSdp);

}  // namespace kelto::rtc
