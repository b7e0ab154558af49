/*
 * Formats encoder settings and bitrate feedback as a single JSON object, with the feedback values
 * nested inside.
 */
#include "core/encoder_report.h"

#include "base/json.h"
#include "core/build_config.h"

namespace kelto::core {

std::string encoderReportPayload(std::string_view codec, std::int64_t configuredKbps,
                                 std::int64_t appliedKbps, const video::FeedbackSnapshot& s) {
  // A codec of "h264" gives the backend "ffmpeg-h264".
  std::string backend = "ffmpeg-";
  backend += codec;
  std::string out;
  json::Writer w(out);
  // Fields appear in the order of these calls, so a new key must be inserted at its sorted place
  // to keep the promised byte order.
  w.beginObject()
      .field("backend", backend)
      .field("configured_kbps", configuredKbps)
      .key("feedback")
      .beginObject()
      .field("loss_pct", s.lossPct)
      .field("remb_kbps", s.rembKbps)
      .field("requested_kbps", s.targetKbps)
      .field("rr_age_ms", s.reportAgeMs)
      .field("rtt_ms", s.rttMs)
      .field("sent_kbps", s.sentKbps)
      .field("state", s.state)
      .endObject()
      .field("source_version", kVersion)
      .field("target_kbps", appliedKbps)
      .endObject();
  return out;
}

}  // namespace kelto::core
