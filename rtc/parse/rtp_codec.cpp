/*
 * Builds and reads H.264 format parameter lines and turns a default video format into a track
 * capability. The line written here for H.264 passes the packetization mode test applied to a
 * peer's formats.
 */
#include "rtc/parse/rtp_codec.h"

namespace kelto::rtc {

std::string h264FmtpLine(std::string_view profileLevelId) {
  std::string line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  line += profileLevelId;
  return line;
}

// A missing key and a key with an empty value both give an empty string. Keys compare
// case-sensitively.
std::string fmtpValue(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at <= line.size()) {
    std::size_t end = line.find(';', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view item = line.substr(at, end - at);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    // Requiring "=" right after the key keeps a longer name that starts with it from matching; the
    // size test makes that index valid.
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
      return std::string(item.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

bool canSendH264Format(std::string_view fmtp) {
  // A line without the parameter is refused too, since H.264 over RTP then defaults to mode 0.
  return fmtpValue(fmtp, "packetization-mode") == "1";
}

RtpCodecCapability defaultCapability(const DefaultVideoFormat& format,
                                     std::vector<std::string> rtcpFeedback) {
  const media::VideoCodecInfo& info = media::info(format.codec);
  return {std::string(info.mimeType), info.clockRate, 0,
          format.codec == media::VideoCodec::h264 ? h264FmtpLine(format.profileLevelId) : "",
          std::move(rtcpFeedback)};
}

}  // namespace kelto::rtc
