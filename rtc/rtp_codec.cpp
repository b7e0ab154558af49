#include "rtc/rtp_codec.h"

namespace kelto::rtc {

std::string h264FmtpLine(std::string_view profileLevelId) {
  std::string line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  line += profileLevelId;
  return line;
}

RtpCodecCapability defaultCapability(const DefaultVideoFormat& format,
                                     std::vector<std::string> rtcpFeedback) {
  const media::VideoCodecInfo& info = media::info(format.codec);
  return {std::string(info.mimeType), info.clockRate, 0,
          format.codec == media::VideoCodec::h264 ? h264FmtpLine(format.profileLevelId) : "",
          std::move(rtcpFeedback)};
}

}  // namespace kelto::rtc
