#include "video/stream.h"

#include <memory>

#include "video/h264_annexb.h"
#include "video/ivf.h"

namespace kelto::video {
namespace {

Error endOfStream(FFmpegProcess& h, const Error& e) {
  if (!isEOF(e) && e != kUnexpectedEOF) {
    // The output is unusable (a broken pipe, a malformed frame, a unit beyond the caps): stop
    // the encoder, which would otherwise block on a full pipe until the capture is cancelled.
    h.Kill();
  }
  // The output has ended: once the process has, its standard error is complete.
  auto waited = h.Wait();
  const std::string text = h.StderrText();
  if (isEOF(e)) {
    const int code = waited.ok() ? *waited : 0;
    std::string msg = "ffmpeg encerrou sem gerar frames";
    if (code != 0) msg += " (exit=" + std::to_string(code) + ")";
    if (!text.empty()) msg += ": " + text;
    return makeError(std::move(msg));
  }
  if (text.empty()) return e;
  return makeError(e.message + ": " + text);
}

// Closes the handle on every way out of a loop.
struct CloseOnExit {
  FFmpegProcess& h;
  ~CloseOnExit() { (void)h.Close(); }
};

// Writes one sample; a refused write stops the encoder so that closing does not wait for a
// cancellation that may never come.
Status writeSample(media::SampleTrack& track, FFmpegProcess& h, media::ByteBuffer data,
                   std::chrono::nanoseconds duration, const StreamOptions& options) {
  const std::size_t bytes = data.size();
  if (auto st = track.WriteSample(media::MediaSample{std::move(data), duration}); !st.ok()) {
    h.Kill();
    return st;
  }
  if (options.onSample) options.onSample(bytes);
  return {};
}

// Writes each sample `next` reads, one frame's duration apart, until the encoder's output ends
// (its error made from what the encoder said), the context is cancelled (no error) or the track
// refuses a sample.
template <class Next>
StreamOutcome pumpSamples(const Context& ctx, media::SampleTrack& track, FFmpegProcess& h,
                          int width, int height, int fps, const StreamOptions& options, Next next) {
  const auto duration = frameDuration(fps);
  for (;;) {
    Result<media::ByteBuffer> sample = next();
    if (ctx.cancelled()) return {width, height, {}};
    if (!sample.ok()) return {width, height, endOfStream(h, sample.error())};
    if (auto ws = writeSample(track, h, std::move(*sample), duration, options); !ws.ok()) {
      // A write given up because the capture is being stopped is the stop, not an error.
      if (ctx.cancelled()) return {width, height, {}};
      return {width, height, ws};
    }
  }
}

}  // namespace

std::chrono::nanoseconds frameDuration(int fps) {
  if (fps < 1) fps = 15;
  return std::chrono::nanoseconds(1'000'000'000LL / fps);
}

StreamOutcome streamVP8FromFFmpeg(const Context& ctx, media::SampleTrack& track,
                                  std::string_view ffmpegPath, int fps, int width, int height,
                                  int kbps, const StreamOptions& options) {
  auto launched =
      StartDesktopVP8IVFWithCapture(ctx, ffmpegPath, fps, width, height, kbps, options.capture);
  if (!launched.ok()) return {0, 0, launched.error()};
  FFmpegIVF& h = **launched;
  CloseOnExit closer{h};

  auto reader = NewIVFReader(h.stdoutReader());
  if (!reader.ok()) return {0, 0, reader.error()};
  const int w = (*reader)->width();
  const int hgt = (*reader)->height();
  if (options.onStart) options.onStart(w, hgt);

  IVFFrame frame;
  return pumpSamples(ctx, track, h, w, hgt, fps, options, [&]() -> Result<media::ByteBuffer> {
    if (auto st = (*reader)->NextFrame(frame); !st.ok()) return st.error();
    return std::move(frame.data);
  });
}

StreamOutcome streamH264FromFFmpeg(const Context& ctx, media::SampleTrack& track,
                                   std::string_view ffmpegPath, int fps, int width, int height,
                                   int kbps, const StreamOptions& options) {
  auto launched =
      StartDesktopH264AnnexBWithCapture(ctx, ffmpegPath, fps, width, height, kbps, options.capture);
  if (!launched.ok()) return {0, 0, launched.error()};
  FFmpegRaw& h = **launched;
  CloseOnExit closer{h};

  if (options.onStart) options.onStart(width, height);
  AnnexBAccessUnitReader reader(&h.stdoutReader());
  return pumpSamples(ctx, track, h, width, height, fps, options, [&] {
    // An empty access unit carries nothing to send.
    auto unit = reader.NextAccessUnit();
    while (unit.ok() && unit->empty())
      unit = reader.NextAccessUnit();
    return unit;
  });
}

StreamOutcome streamFromFFmpeg(media::VideoCodec codec, const Context& ctx,
                               media::SampleTrack& track, std::string_view ffmpegPath, int fps,
                               int width, int height, int kbps, const StreamOptions& options) {
  switch (codec) {
    case media::VideoCodec::vp8:
      return streamVP8FromFFmpeg(ctx, track, ffmpegPath, fps, width, height, kbps, options);
    case media::VideoCodec::h264:
      return streamH264FromFFmpeg(ctx, track, ffmpegPath, fps, width, height, kbps, options);
  }
  return {0, 0, makeError("no encoder for this codec")};
}

std::int64_t ffmpegFeedback::systemUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status ffmpegFeedback::ForceKeyframe() {
  keyframe.store(true);
  return {};
}

Status ffmpegFeedback::SetBitrate(int kbps) {
  constexpr std::int64_t kDebounce = 2'000'000'000;
  if (kbps > target.load() && now_() - lastApplied.load() < kDebounce) {
    return makeError("encoder_restart_debounce");
  }
  target.store(kbps);
  return {};
}

}  // namespace kelto::video
