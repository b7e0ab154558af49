// Codecs as RTP carries them: a track's codec capability, a codec with its payload type, and
// the format parameters and payload types this stack offers and registers for each codec of
// media/codec.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/codec.h"

namespace kelto::rtc {

// A codec as a track carries it: "video/VP8" or "video/H264", its clock rate, audio channels
// (0 for video), the format parameters line and the RTCP feedback entries.
struct RtpCodecCapability {
  std::string mimeType;
  std::uint32_t clockRate = 90000;
  std::uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<std::string> rtcpFeedback;
};

struct RtpCodecParameters {
  RtpCodecCapability capability;
  int payloadType = 0;
};

// The format parameters of H.264 in packetization mode 1 with this profile-level-id.
std::string h264FmtpLine(std::string_view profileLevelId);

// The value of key=value in a format parameters line (an fmtp attribute after its payload
// type), or empty.
std::string fmtpValue(std::string_view line, std::string_view key);

// Whether a peer's H.264 format, by its format parameters, is one this stack can send: the
// packetizer fragments large units (FU-A), which needs packetization mode 1.
bool canSendH264Format(std::string_view fmtp);

// The video formats we register and offer, preferred first: VP8, then H.264 in constrained
// baseline (42e01f) and baseline (42001f), each with its payload type.
struct DefaultVideoFormat {
  media::VideoCodec codec;
  int payloadType;
  std::string_view profileLevelId;  // H.264 only
};
inline constexpr DefaultVideoFormat kDefaultVideoFormats[] = {
    {media::VideoCodec::vp8, 96, {}},
    {media::VideoCodec::h264, 102, "42e01f"},
    {media::VideoCodec::h264, 127, "42001f"},
};

// The capability of a default format, with these feedback entries.
RtpCodecCapability defaultCapability(const DefaultVideoFormat& format,
                                     std::vector<std::string> rtcpFeedback = {});

}  // namespace kelto::rtc
