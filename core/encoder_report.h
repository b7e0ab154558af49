// The encoder report "video.encoder" sent to the viewer every 2 s: how the encoder was set up
// and what the bitrate feedback controller sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "video/encoder_feedback.h"

namespace kelto::core {

// Compact JSON of the report, keys in ascending byte order:
// {"backend": "ffmpeg-<codec>", "configured_kbps", "feedback": {"loss_pct", "remb_kbps",
// "requested_kbps", "rr_age_ms", "rtt_ms", "sent_kbps", "state"}, "source_version",
// "target_kbps"}.
std::string encoderReportPayload(std::string_view codec, std::int64_t configuredKbps,
                                 std::int64_t appliedKbps, const video::FeedbackSnapshot& s);

}  // namespace kelto::core
