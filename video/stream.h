// Streaming loops: run one encoder process from launch to end, read its output frame by frame
// and write each frame as one sample to the screen track. Also the feedback sink through which
// the bitrate controller asks the capture supervisor for a new bitrate or a keyframe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "media/codec.h"
#include "media/sample.h"
#include "video/byte_io.h"
#include "video/encoder_feedback.h"
#include "video/ffmpeg.h"

namespace kelto::video {

struct StreamOptions {
  DesktopCapture capture;
  // Called once the size of the encoded picture is known (may be empty).
  std::function<void(int width, int height)> onStart;
  // Called after each sample was written, with its size in bytes (may be empty).
  std::function<void(std::size_t bytes)> onSample;
};

struct StreamOutcome {
  int width = 0;
  int height = 0;
  // No error: the capture was stopped through its context.
  Status err;
};

// The duration of one frame at `fps` (below 1 counts as 15), truncated to whole nanoseconds.
std::chrono::nanoseconds frameDuration(int fps);

// Runs the VP8 encoder (IVF) until its output ends or `ctx` is cancelled (then no error, and no
// sample is written after the cancellation). The size is that of the IVF header (the encoder
// scales to fit without borders); launch and header errors return size 0. When the output ends
// the error tells why: "ffmpeg encerrou sem gerar frames" with "(exit=N)" and/or ": <stderr>";
// another read error comes back as "<error>: <stderr>" (or unchanged without standard-error
// text). A failed track write, or output that cannot be read on (a malformed frame, a broken
// pipe), stops the encoder rather than waiting for a cancellation; a track whose connection has
// closed ends the loop with media::kTrackClosed. The encoder handle is closed
// on every way out.
StreamOutcome streamVP8FromFFmpeg(const Context& ctx, media::SampleTrack& track,
                                  std::string_view ffmpegPath, int fps, int width, int height,
                                  int kbps, const StreamOptions& options);

// The same for the H.264 encoder (Annex B access units); the size is the one asked for, since
// the encoder pads to it.
StreamOutcome streamH264FromFFmpeg(const Context& ctx, media::SampleTrack& track,
                                   std::string_view ffmpegPath, int fps, int width, int height,
                                   int kbps, const StreamOptions& options);

// The loop of `codec`: one of the two above.
StreamOutcome streamFromFFmpeg(media::VideoCodec codec, const Context& ctx,
                               media::SampleTrack& track, std::string_view ffmpegPath, int fps,
                               int width, int height, int kbps, const StreamOptions& options);

// The feedback sink of one peer connection. The encoder has no live controls: the capture
// supervisor applies a new `target` or a `keyframe` request by restarting the encoder, and then
// stores the start time in `lastApplied` and clears `keyframe`.
class ffmpegFeedback final : public EncoderFeedback {
 public:
  using UnixNanosFn = std::function<std::int64_t()>;
  static std::int64_t systemUnixNanos();

  explicit ffmpegFeedback(std::int64_t targetKbps, UnixNanosFn now = systemUnixNanos)
      : target(targetKbps), now_(std::move(now)) {}

  // Sets `keyframe`; never fails.
  Status ForceKeyframe() override;
  // Lowering is accepted at once; raising within 2 s of the last encoder start is refused with
  // "encoder_restart_debounce".
  Status SetBitrate(int kbps) override;

  std::atomic<std::int64_t> target;
  std::atomic<bool> keyframe{false};
  std::atomic<std::int64_t> lastApplied{0};  // nanoseconds since the Unix epoch

 private:
  UnixNanosFn now_;
};

}  // namespace kelto::video
