// Encoder bitrate feedback: the controller that turns the viewer's RTCP (loss, round-trip time,
// REMB estimates, keyframe requests) and the measured send rate into a target bitrate, and the
// interface through which it steers the encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "media/rtcp_feedback.h"

namespace kelto::video {

// The encoder as the controller steers it.
class EncoderFeedback {
 public:
  virtual ~EncoderFeedback() = default;
  // Asks for a keyframe.
  virtual Status ForceKeyframe() = 0;
  // Asks for a new bitrate in kbps; an error means the change was refused.
  virtual Status SetBitrate(int kbps) = 0;
};

// Wall-clock time: round-trip times are computed against the NTP time of our sender reports.
using FeedbackTime = std::chrono::system_clock::time_point;

// The controller's figures for the encoder report; a default-made one (age and round trip -1,
// empty state) is what is reported when there is no controller.
struct FeedbackSnapshot {
  int rembKbps = 0;
  int targetKbps = 0;
  int sentKbps = 0;
  int reportAgeMs = -1;
  std::string state;
  double rttMs = -1;
  double lossPct = 0;
  bool operator==(const FeedbackSnapshot&) const = default;
};

class EncoderFeedbackController {
 public:
  // `configured` (kbps) is the ceiling of every target (0 when not positive); `ssrc` that of
  // the screen track's RTP stream (0 when unknown).
  EncoderFeedbackController(int configured, std::uint32_t ssrc);

  // A frame of `bytes` handed to the track at `at`.
  void ObserveSentFrame(int bytes, FeedbackTime at);
  // One batch of RTCP read from the screen track's sender; `encoder` is steered (it must not
  // call back into the controller).
  void Handle(std::span<const media::RtcpPacket> packets, EncoderFeedback* encoder,
              FeedbackTime now);
  FeedbackSnapshot Snapshot(FeedbackTime now);
  int TargetKbps();

 private:
  using Clock = std::chrono::system_clock;
  using Duration = std::chrono::nanoseconds;
  struct feedbackSentFrame {
    FeedbackTime at;
    int bytes;
  };

  bool observeReport(const media::RtcpReportBlock& block, FeedbackTime now);
  bool fresh(FeedbackTime now) const;
  bool healthy(FeedbackTime now) const;
  bool congested(FeedbackTime now) const;
  Duration margin() const;
  int sentKbps(FeedbackTime now);
  int clamp(int v) const;
  bool setTarget(int v, const char* state, FeedbackTime now);
  void adjust(FeedbackTime now, bool reportAccepted);

  std::mutex mu_;
  int configured_;
  int target_;
  std::uint32_t ssrc_;
  EncoderFeedback* encoder_ = nullptr;
  int remb_ = 0;
  double rawREMB_ = 0;
  std::optional<FeedbackTime> lastREMB_;
  std::string state_ = "startup";
  std::deque<feedbackSentFrame> frames_;
  std::optional<FeedbackTime> firstSent_;
  std::optional<FeedbackTime> lastSent_;
  std::optional<FeedbackTime> lastRR_;
  std::uint32_t lastSequence_ = 0;
  bool haveSequence_ = false;
  bool rttValid_ = false;
  Duration rtt_{0};
  Duration baseRTT_{0};
  double loss_ = 0;
  std::uint32_t lastTotalLost_ = 0;
  int healthyReports_ = 0;
  std::optional<FeedbackTime> holdSince_;
  std::optional<FeedbackTime> lastChange_;
  std::optional<FeedbackTime> probeUntil_;
  std::optional<FeedbackTime> lastProbe_;
  double probeBase_ = 0;
  std::optional<FeedbackTime> lastCongestionBackoff_;
};

// A controller shared between the RTCP task, the streaming loop's sample hook and the capture
// supervisor's reports.
std::shared_ptr<EncoderFeedbackController> NewEncoderFeedbackController(int configured,
                                                                        std::uint32_t ssrc);

// The compact NTP time (middle 32 bits of the 64-bit NTP timestamp) of a wall-clock time.
std::uint32_t compactNTP(FeedbackTime t);

}  // namespace kelto::video
