#include "core/capture_supervisor.h"

#include <algorithm>
#include <cstdio>

#include "base/env.h"
#include "base/json.h"
#include "core/control_channel.h"
#include "core/encoder_report.h"
#include "core/host.h"

namespace kelto::core {
namespace {

// Measured from the last start, so a target that moves on every tick can't keep the encoder
// restarting.
constexpr auto kFeedbackRestartSpacing = std::chrono::seconds(2);

std::int64_t clampTo(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::clamp(v, lo, hi);
}

// a × b ÷ c, truncating, without overflow for any sizes the helper may report.
std::int64_t scale(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The product of two 64-bit values may not fit in 64 bits, so it is formed in 128 bits and
  // narrowed only after the division. c must not be 0.
  __extension__ using wide = __int128;
  return static_cast<std::int64_t>(static_cast<wide>(a) * b / c);
}

// 1081 becomes 1080; 1 becomes 0 and is then raised to 2, as is a negative value.
std::int64_t evenAtLeast2(std::int64_t v) {
  v -= v % 2;
  return v < 2 ? 2 : v;
}

// Saturates at the int limits instead of wrapping.
int toInt(std::int64_t v) {
  return static_cast<int>(clampTo(v, INT32_MIN, INT32_MAX));
}

// The user is shown a generic text; the cause goes to standard error, on one line.
void logCaptureFailure(const Error& e) {
  std::string line = "kelto-desk-core: capture failed: " + e.message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace

captureSettings captureSettings::fromEnvironment() {
  captureSettings s;
  s.configuredKbps =
      clampTo(envInt("TARVO_VIDEO_BITRATE_KBPS", kDefaultVideoKbps), kMinVideoKbps, kMaxVideoKbps);
  s.fps = static_cast<int>(clampTo(envInt("TARVO_VIDEO_FPS", kDefaultVideoFPS), 5, 60));
  return s;
}

outputSize fitDimensions(std::int64_t w, std::int64_t h, std::int64_t maxW, std::int64_t maxH) {
  if (maxW < 2) maxW = kDefaultMaxWidth;
  if (maxH < 2) maxH = kDefaultMaxHeight;
  if (w < 2 || h < 2) {
    w = 1920;
    h = 1080;
  }
  // Width is fitted first, then height. 2560 × 1600 inside 1920 × 1080 becomes 1920 × 1200 here,
  // and the next step makes it 1728 × 1080. The other side is scaled before this one is
  // overwritten, because the ratio needs the old value.
  if (w > maxW) {
    h = scale(h, maxW, w);
    w = maxW;
  }
  // This step can only shrink the width, so the width limit met above still holds.
  if (h > maxH) {
    w = scale(w, maxH, h);
    h = maxH;
  }
  return {toInt(evenAtLeast2(w)), toInt(evenAtLeast2(h))};
}

outputSize fitDimensions(std::int64_t w, std::int64_t h) {
  return fitDimensions(w, h, envInt("TARVO_MAX_WIDTH", kDefaultMaxWidth),
                       envInt("TARVO_MAX_HEIGHT", kDefaultMaxHeight));
}

// With 8000 configured, a target of 9000 gives 8000, 5000 stays 5000 and 100 gives 128.
std::int64_t encoderBitrate(std::int64_t t, std::int64_t configured) {
  if (t < kMinVideoKbps) return kMinVideoKbps;
  return std::min(t, configured);
}

captureSupervisor::captureSupervisor(captureDeps deps)
    : host_(deps.host),
      clock_(deps.host.clock()),
      ctx_(std::move(deps.ctx)),
      monitorSource_(deps.monitors),
      geometry_(deps.geometry),
      channels_(deps.channels),
      wall_(clock_),
      progress_(std::make_unique<video::captureProgress>(
          [&host = deps.host](const std::string& text) { host.state().status(text); })) {}

// The join must happen before the members go: the task uses them through this, and destroying a
// joinable std::thread terminates the process.
captureSupervisor::~captureSupervisor() {
  stopCapture();
}

// The order matters: newFeedbackSink reads settings_, and installCaptureControls fixes the monitor
// count in the function it hands out, so both follow the values they use.
void captureSupervisor::setUp() {
  monitors_ = monitorSource_.nativeMonitors();
  if (monitors_.empty()) monitors_.emplace_back();  // the first entry is always read below
  {
    std::lock_guard lock(monitorMu_);
    selected_ = monitors_.front();
  }
  selectedIndex_ = 0;
  generation_ = 0;

  settings_ = captureSettings::fromEnvironment();
  newFeedbackSink();
  applied_ = settings_.configuredKbps;
  track_.reset();
  codec_ = media::VideoCodec::h264;
  installCaptureControls();
}

void captureSupervisor::installCaptureControls() {
  host_.capture().install(monitors_, captureSelectOperation());
}

void captureSupervisor::removeCaptureControls() {
  host_.capture().removeSelect();
  host_.capture().clearMonitors();
}

std::shared_ptr<video::ffmpegFeedback> captureSupervisor::newFeedbackSink() {
  // The sink keeps a copy of the clock mapping, not this object: the RTCP reader of a closing
  // peer connection may use it a moment after the session's media are gone.
  auto unixNow = [wall = wall_] { return wall.unixNanosNow(); };
  auto sink = std::make_shared<video::ffmpegFeedback>(settings_.configuredKbps, unixNow);
  sink_.store(sink);
  // Until setFeedbackController is called, reportTick sends nothing. A run already started keeps
  // the controller it copied.
  controller_.store(nullptr);
  return sink;
}

video::FeedbackTime captureSupervisor::feedbackNow() const {
  return wall_.now();
}

std::function<video::FeedbackTime()> captureSupervisor::feedbackClock() const {
  return [wall = wall_] { return wall.now(); };
}

void captureSupervisor::stopCapture() {
  // The capture is cancelled before the generation rises: a sample that the pacer gives up on
  // for the new generation then belongs to a run that knows it was stopped.
  if (captureCtx_) {
    captureCtx_->cancel();
    captureCtx_.reset();
  }
  generation_.fetch_add(1);
  if (captureTask_.joinable()) captureTask_.join();
}

void captureSupervisor::restartCapture() {
  stopCapture();
  const auto sink = feedbackSink();
  if (!track_ || !sink) return;

  const std::uint64_t token = progress_->begin();
  captureRun run(ctx_.child());
  run.token = token;
  captureCtx_ = run.ctx;

  const nativeMonitor monitor = selectedMonitor();
  run.capture.MonitorIndex = toInt(monitor.Index);
  run.capture.OffsetX = toInt(monitor.X);
  run.capture.OffsetY = toInt(monitor.Y);
  run.capture.Width = toInt(monitor.W);
  run.capture.Height = toInt(monitor.H);
  run.capture.Source = monitor.Source;

  run.size = fitDimensions(monitor.W, monitor.H);
  const std::int64_t kbps = encoderBitrate(sink->target.load(), settings_.configuredKbps);
  applied_ = kbps;
  run.kbps = toInt(kbps);

  const TimePoint now = clock_.now();
  lastStart_ = now;
  sink->lastApplied = wall_.unixNanos(now);
  sink->keyframe = false;

  run.track = track_;
  run.codec = codec_.value_or(media::VideoCodec::h264);
  run.fps = settings_.fps;
  run.controller = feedbackController();
  run.generation = generation_.load();
  captureTask_ = std::thread([this, run = std::move(run)] { runCapture(run); });
}

void captureSupervisor::runCapture(const captureRun& run) {
  video::StreamOptions options;
  options.capture = run.capture;
  options.onStart = [this](int width, int height) {
    if (width > 1 && width <= 65535 && height > 1 && height <= 65535) {
      geometry_.update(width, height);
    }
    channels_.forEachControlChannel([](captureBroadcastTarget& c) { c.sendCaptureFrame(); });
  };
  options.onSample = [this, &run](std::size_t bytes) {
    if (!run.ctx.cancelled() && host_.state().active()) progress_->frame(run.token);
    if (run.controller) {
      run.controller->ObserveSentFrame(static_cast<int>(std::min<std::size_t>(bytes, INT32_MAX)),
                                       feedbackNow());
    }
  };

  const std::string encoder = envOr("TARVO_FFMPEG_PATH", "ffmpeg");
  const video::StreamOutcome out =
      video::streamFromFFmpeg(run.codec, run.ctx, *run.track, encoder, run.fps, run.size.width,
                              run.size.height, run.kbps, options);
  if (out.err.ok() || run.ctx.cancelled() || !host_.state().active()) return;
  // Stopped (the generation rose) or left without a connection: no failure of the capture.
  if (generation_.load() != run.generation) return;
  if (out.err.error() == media::kTrackClosed) {
    trackClosed_ = true;
    return;
  }
  logCaptureFailure(out.err.error());
  const std::string message = video::publicCaptureError(out.err.error());
  progress_->fail(run.token, message);
  host_.ui().event("capture.error", json::encode(json::Object{{"message", message}}));
}

Status captureSupervisor::captureSelect(std::int64_t index) const {
  return captureSelectOperation()(index);
}

std::function<Status(std::int64_t)> captureSupervisor::captureSelectOperation() const {
  // Captures the count, the context and the shared queue by value instead of this, so a copy may
  // outlive the supervisor. The count is the one at the time of this call.
  return [count = static_cast<std::int64_t>(monitors_.size()), ctx = ctx_,
          queue = selections_](std::int64_t index) -> Status {
    if (index < 0 || index >= count) return makeError("invalid_monitor");
    if (ctx.cancelled()) return makeError("session_ended");
    // The queue holds one index, so a second choice made before the session loop takes the first
    // gets "busy".
    if (!queue->trySend(index)) return makeError("busy");
    return {};
  };
}

nativeMonitor captureSupervisor::selectedMonitor() const {
  std::lock_guard lock(monitorMu_);
  return selected_;
}

void captureSupervisor::selectMonitor(std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(monitors_.size())) return;
  nativeMonitor selected;
  {
    std::lock_guard lock(monitorMu_);
    selected_ = monitors_[static_cast<std::size_t>(index)];
    selectedIndex_ = index;
    selected = selected_;
  }
  // The monitor lock is released by now; restartCapture calls selectedMonitor, which takes the
  // same mutex and would deadlock.
  restartCapture();
  const std::string payload = monitorsPayload(monitors_, selected);
  channels_.forEachControlChannel([&](captureBroadcastTarget& c) {
    c.reply("screen.monitors", payload);
    c.sendCaptureFrame();
  });
}

void captureSupervisor::feedbackTick() {
  if (!track_ || trackClosed_.load() || !host_.state().active() ||
      !progress_->canRestartForFeedback()) {
    return;
  }
  if (lastStart_ && clock_.now() - *lastStart_ < kFeedbackRestartSpacing) return;
  const auto sink = feedbackSink();
  if (!sink) return;
  if (applied_.load() != sink->target.load() || sink->keyframe.load()) restartCapture();
}

void captureSupervisor::reportTick() {
  const auto controller = feedbackController();
  if (!controller) return;
  const std::string payload =
      encoderReportPayload(codec_ ? media::info(*codec_).id : "", settings_.configuredKbps,
                           applied_.load(), controller->Snapshot(feedbackNow()));
  channels_.forEachControlChannel(
      [&](captureBroadcastTarget& c) { c.reply("video.encoder", payload); });
}

}  // namespace kelto::core
