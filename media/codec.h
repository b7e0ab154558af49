// The video codecs of the screen stream: one enum and one table of their names. What each
// layer does per codec is keyed by `VideoCodec`: the RTP packetizer and the format parameters
// offered (rtc/), the encoder's command line and the reader of its output (video/), the choice
// from a viewer's offer and the profile announced (core/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::media {

enum class VideoCodec : std::uint8_t { vp8, h264 };

struct VideoCodecInfo {
  VideoCodec codec;
  std::string_view id;        // settings, statuses and reports: "vp8", "h264"
  std::string_view sdpName;   // the SDP encoding name: "VP8", "H264"
  std::string_view mimeType;  // a track's media type: "video/VP8", "video/H264"
  std::uint32_t clockRate;    // RTP timestamp units per second
};

inline constexpr std::array<VideoCodecInfo, 2> kVideoCodecs{{
    {VideoCodec::vp8, "vp8", "VP8", "video/VP8", 90000},
    {VideoCodec::h264, "h264", "H264", "video/H264", 90000},
}};

constexpr const VideoCodecInfo& info(VideoCodec codec) {
  return kVideoCodecs[static_cast<std::size_t>(codec)];
}

// The codec of an id (exact), an SDP encoding name or a media type (any letter case).
std::optional<VideoCodec> codecFromId(std::string_view id);
std::optional<VideoCodec> codecFromSdpName(std::string_view name);
std::optional<VideoCodec> codecFromMimeType(std::string_view mimeType);

}  // namespace kelto::media
