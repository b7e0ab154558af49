// The screen capture of one session: which monitor is captured, at which size, frame rate and
// bitrate; the lifetime of the capture task that runs one encoder process into the video
// track; restarts for a new offer, a monitor switch or bitrate feedback; the capture-selection
// operation of the control channels; and the periodic "video.encoder" report. The viewer's
// input goes through inputRouter (input_router.h), which asks this for the selected monitor.
//
// Threads: everything but the capture task, captureSelect and selectedMonitor runs on the
// session loop, so restarts never overlap. The capture task touches the capture progress, the
// feedback controller, the frame size store and the control-channel list, each under its own
// lock. captureSelect reads only the immutable monitor list and puts into the selection queue
// without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/capture_ports.h"
#include "core/native_monitor.h"
#include "video/capture_progress.h"
#include "video/encoder_feedback.h"
#include "video/ffmpeg.h"
#include "video/stream.h"

namespace kelto::core {

class desktopHost;

// ---- Settings -------------------------------------------------------------------------------

inline constexpr std::int64_t kDefaultVideoKbps = 8000;
inline constexpr std::int64_t kMinVideoKbps = 128;
inline constexpr std::int64_t kMaxVideoKbps = 50000;
inline constexpr std::int64_t kDefaultVideoFPS = 15;
inline constexpr std::int64_t kDefaultMaxWidth = 1920;
inline constexpr std::int64_t kDefaultMaxHeight = 1080;

// The capture settings of a session, fixed when it starts.
struct captureSettings {
  // TARVO_VIDEO_BITRATE_KBPS (default 8000), limited to 128..50000.
  std::int64_t configuredKbps = kDefaultVideoKbps;
  // TARVO_VIDEO_FPS (default 15), limited to 5..60.
  int fps = static_cast<int>(kDefaultVideoFPS);

  static captureSettings fromEnvironment();
  bool operator==(const captureSettings&) const = default;
};

struct outputSize {
  int width = 0;
  int height = 0;
  bool operator==(const outputSize&) const = default;
};

// The encoded picture size for a monitor of w × h points: fitted inside maxW × maxH keeping the
// aspect ratio (truncating), each side rounded down to an even number and at least 2. A monitor
// side below 2 means 1920 × 1080; a maximum below 2 means the default.
outputSize fitDimensions(std::int64_t w, std::int64_t h, std::int64_t maxW, std::int64_t maxH);
// The same with the maxima from TARVO_MAX_WIDTH and TARVO_MAX_HEIGHT.
outputSize fitDimensions(std::int64_t w, std::int64_t h);

// The bitrate an encoder starts with: the sink's target `t` limited to the configured bitrate,
// and 128 when t is below 128.
std::int64_t encoderBitrate(std::int64_t t, std::int64_t configured);

// ---- What the capture needs from the rest of the session ------------------------------------

struct captureDeps {
  desktopHost& host;  // state() (status, activity), ui() (events), capture() (controls), clock()
  Context ctx;        // the session context
  monitorSource& monitors;
  frameSizeStore& geometry;
  captureBroadcastList& channels;
};

// ---- The supervisor -------------------------------------------------------------------------

// The session clock read as wall-clock time: the feedback controller works in wall-clock time
// and the feedback sink in Unix nanoseconds, and both must follow a test's ManualClock. The
// peer connection stamps its sender reports on it too, so that round-trip times (measured
// against those stamps) are right whatever the system's wall clock does.
class sessionWallClock : public SteadyWallClock {
 public:
  explicit sessionWallClock(Clock& clock) : SteadyWallClock(clock) {}
  std::int64_t unixNanos(TimePoint t) const { return sinceEpoch(at(t)); }
  std::int64_t unixNanosNow() const { return sinceEpoch(now()); }

 private:
  static std::int64_t sinceEpoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
};

class captureSupervisor {
 public:
  explicit captureSupervisor(captureDeps deps);
  // Stops the capture (the capture task and its encoder have ended when this returns).
  ~captureSupervisor();
  captureSupervisor(const captureSupervisor&) = delete;
  captureSupervisor& operator=(const captureSupervisor&) = delete;

  // Session start: the monitor list, the first monitor selected, the settings, a first
  // feedback sink, the capture progress and the selection queue. Then installCaptureControls.
  void setUp();
  // Hands the monitor list and captureSelect to the host (the dispatcher's "capture.*").
  void installCaptureControls();
  // Session end: the host's captureSelect becomes none and its monitor list empty.
  void removeCaptureControls();

  // -- Media state shared with the offer handling (session loop unless said otherwise) --

  // A new feedback sink for a new peer connection (target = the configured bitrate); the
  // feedback controller becomes none until the new track has one.
  std::shared_ptr<video::ffmpegFeedback> newFeedbackSink();
  // The current sink and controller (any thread).
  std::shared_ptr<video::ffmpegFeedback> feedbackSink() const { return sink_.load(); }
  std::shared_ptr<video::EncoderFeedbackController> feedbackController() const {
    return controller_.load();
  }
  void setFeedbackController(std::shared_ptr<video::EncoderFeedbackController> controller) {
    controller_.store(std::move(controller));
  }
  // The video track of the current peer connection; the capture runs only while there is one.
  // Call stopCapture before replacing or dropping it.
  void setVideoTrack(std::shared_ptr<media::SampleTrack> track) {
    track_ = std::move(track);
    trackClosed_ = false;
  }
  bool hasVideoTrack() const { return track_ != nullptr; }
  // The negotiated codec (H.264 at session start; none after an offer that allowed none, which
  // streams H.264 and reports an empty codec).
  void setSelectedCodec(std::optional<media::VideoCodec> codec) { codec_ = codec; }
  std::optional<media::VideoCodec> selectedCodec() const { return codec_; }

  // Raised by one at every stop; read by the pacer (any thread).
  std::atomic<std::uint64_t>& mediaGeneration() { return generation_; }
  // The bitrate the running encoder was started with (any thread).
  std::int64_t appliedKbps() const { return applied_.load(); }
  // The pacer's target for a peer connection with feedback sink `sink` (any thread).
  std::int64_t pacingTargetKbps(const video::ffmpegFeedback& sink) const {
    return std::min(applied_.load(), sink.target.load());
  }
  const captureSettings& settings() const { return settings_; }
  // The session's capture progress: the connection-state hook calls `connected` on it.
  video::captureProgress& progress() { return *progress_; }
  // The session clock's current time as wall-clock time, for the feedback controller (any
  // thread).
  video::FeedbackTime feedbackNow() const;
  // The same clock as a function that stays valid after this object is gone: what the peer
  // connection stamps its sender reports on (any thread).
  std::function<video::FeedbackTime()> feedbackClock() const;

  // -- Capture --

  // Cancels the running capture, raises the media generation and waits until its task (and
  // with it the encoder process) has ended.
  void stopCapture();
  // stopCapture, then a new capture of the selected monitor when there is a video track.
  void restartCapture();

  // -- Monitors --

  // Queues a monitor index for the session loop: "invalid_monitor", "session_ended", "busy".
  // Any thread.
  Status captureSelect(std::int64_t index) const;
  // The same operation as a function that stays safe to call after the session has ended (it
  // then answers "session_ended"): what the host and the control channels are given.
  std::function<Status(std::int64_t)> captureSelectOperation() const;
  // Indexes queued by captureSelect; the session loop takes them and calls selectMonitor.
  Chan<std::int64_t>& selectionQueue() { return *selections_; }
  // Switches to monitor `index`, restarts the capture and sends "screen.monitors" and the
  // frame size to every control channel.
  void selectMonitor(std::int64_t index);

  // The monitor list read at session start (immutable after setUp; any thread).
  const std::vector<nativeMonitor>& monitors() const { return monitors_; }
  std::int64_t selectedIndex() const { return selectedIndex_.load(); }
  // The monitor being captured: what the viewer's input is mapped onto. Any thread.
  nativeMonitor selectedMonitor() const;

  // -- Session loop ticks --

  // Every 250 ms: restarts the encoder when feedback asks for another bitrate or a keyframe,
  // at the earliest 2 s after the last start and only once the current run delivers frames.
  void feedbackTick();
  // Every 2 s: "video.encoder" to every control channel, once a feedback controller exists.
  void reportTick();

 private:
  struct captureRun {
    explicit captureRun(Context c) : ctx(std::move(c)) {}
    Context ctx;
    std::shared_ptr<media::SampleTrack> track;
    media::VideoCodec codec = media::VideoCodec::h264;
    int fps = 0;
    outputSize size;
    int kbps = 0;
    video::DesktopCapture capture;
    std::uint64_t token = 0;
    std::shared_ptr<video::EncoderFeedbackController> controller;
    std::uint64_t generation = 0;  // the media generation the run was started in
  };
  void runCapture(const captureRun& run);

  desktopHost& host_;
  Clock& clock_;
  const Context ctx_;
  monitorSource& monitorSource_;
  frameSizeStore& geometry_;
  captureBroadcastList& channels_;

  const sessionWallClock wall_;

  std::vector<nativeMonitor> monitors_;
  mutable std::mutex monitorMu_;  // the monitor mutex: guards selected_
  nativeMonitor selected_;
  std::atomic<std::int64_t> selectedIndex_{0};
  std::shared_ptr<Chan<std::int64_t>> selections_ = std::make_shared<Chan<std::int64_t>>(1);

  captureSettings settings_;
  std::atomic<std::shared_ptr<video::ffmpegFeedback>> sink_;
  std::atomic<std::shared_ptr<video::EncoderFeedbackController>> controller_;
  std::atomic<std::int64_t> applied_{kDefaultVideoKbps};
  std::atomic<std::uint64_t> generation_{0};
  std::optional<media::VideoCodec> codec_ = media::VideoCodec::h264;
  std::shared_ptr<media::SampleTrack> track_;
  // A run ended because the track's connection closed: feedback restarts nothing more.
  std::atomic<bool> trackClosed_{false};
  std::unique_ptr<video::captureProgress> progress_;

  std::optional<Context> captureCtx_;  // the capture cancel
  std::thread captureTask_;            // joined: the capture-done signal
  std::optional<TimePoint> lastStart_;
};

}  // namespace kelto::core
