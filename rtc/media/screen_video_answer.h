// The video section of our answer for the screen track, worked out from the offered section
// alone: no connection, thread or socket is involved (the media part of a connection asks it
// through its VideoAnswerer; the rtc_answer fuzz target calls it directly).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/media/interceptor.h"
#include "rtc/media/media_engine.h"
#include "rtc/parse/rtp_codec.h"
#include "rtc/parse/sdp.h"

namespace kelto::rtc {

// What our side of the answer says of the track.
struct ScreenVideoTrack {
  RtpCodecCapability codec;  // the track's codec (mime type, clock rate, H.264 profile)
  std::string msid;          // "<stream id> <track id>"
  std::uint32_t ssrc = 0;
  std::string cname;
};

// The section and what the track is bound with once the connection is up.
struct ScreenVideoAnswer {
  VideoSectionAnswer section;
  std::vector<RtpHeaderExtensionParameter> extensions;  // the offered ones we support
  std::vector<std::string> feedback;                    // ours that the offer has too
  std::uint8_t payloadType = 0;
};

// The first offered payload type of the track's codec and clock rate; for H.264 one whose
// format we can send, one of the track's profile (profile_idc and constraints) first. None when
// the section offers no such payload type, and the section is rejected.
std::optional<ScreenVideoAnswer> answerScreenVideo(const MediaEngine& engine,
                                                   const ScreenVideoTrack& track,
                                                   const SdpMedia& offered);

}  // namespace kelto::rtc
