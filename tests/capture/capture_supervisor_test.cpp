#include "core/capture_supervisor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "core/control_wiring.h"
#include "core/encoder_report.h"
#include "core/host.h"
#include "core/input_router.h"
#include "tests/control/fake_data_channel.h"
#include "tests/core/recording_sink.h"
#include "tests/input/xvfb_server.h"
#include "tests/unit/thread_census.h"
#include "tests/video/media_fixtures.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;
using core::testing::eventOf;
using core::testing::RecordingSink;
using video::testing::Codec;
using video::testing::encodeTestStream;
using video::testing::TempDir;

// ---- Fakes ------------------------------------------------------------------------------------

nativeMonitor monitor(std::string id, std::int64_t index, std::int64_t x, std::int64_t y,
                      std::int64_t w, std::int64_t h) {
  // Name counts from one and Source from zero: index 1 gives "Tela 2" and "Capture screen 1".
  // Index 0 is the primary monitor.
  nativeMonitor m;
  m.ID = std::move(id);
  m.Index = index;
  m.Name = "Tela " + std::to_string(index + 1);
  m.X = x;
  m.Y = y;
  m.W = w;
  m.H = h;
  m.Primary = index == 0;
  m.Source = "Capture screen " + std::to_string(index);
  return m;
}

// Hands out a copy of list as it stands at the call, so a test shapes the monitors by editing list
// beforehand.
class FakeMonitors final : public monitorSource {
 public:
  std::vector<nativeMonitor> nativeMonitors() override { return list; }
  std::vector<nativeMonitor> list;
};

// Keeps the frame sizes in the order they arrive. The lock lets a capture thread add one while the
// test reads a copy.
class FakeGeometry final : public frameSizeStore {
 public:
  void update(std::int64_t width, std::int64_t height) override {
    std::lock_guard lock(mu);
    updates.emplace_back(width, height);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> recorded() const {
    std::lock_guard lock(mu);
    return updates;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> updates;
};

// A control channel that records what the capture sends: ("frame", "") for sendCaptureFrame.
class RecordingChannel final : public captureBroadcastTarget {
 public:
  void reply(std::string_view type, std::string_view payload) override {
    std::lock_guard lock(mu);
    sent.emplace_back(type, payload);
  }
  void sendCaptureFrame() override {
    std::lock_guard lock(mu);
    sent.emplace_back("frame", "");
  }
  std::vector<std::pair<std::string, std::string>> messages() const {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<std::string> payloadsOf(const std::string& type) const {
    std::vector<std::string> out;
    // Works on the copy from messages(), which takes and releases mu itself; holding mu here as
    // well would deadlock.
    for (const auto& [t, p] : messages()) {
      if (t == type) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
};

// Two channels, so that a test can tell a broadcast from a message to the first channel alone.
// They are held by pointer because a RecordingChannel contains a mutex and cannot be moved.
class FakeChannels final : public captureBroadcastList {
 public:
  FakeChannels() {
    channels.push_back(std::make_unique<RecordingChannel>());
    channels.push_back(std::make_unique<RecordingChannel>());
  }
  void forEachControlChannel(const std::function<void(captureBroadcastTarget&)>& fn) override {
    // The lock is held while fn runs, so fn must not call forEachControlChannel again.
    std::lock_guard lock(mu);
    for (auto& c : channels)
      fn(*c);
  }
  std::mutex mu;
  std::vector<std::unique_ptr<RecordingChannel>> channels;
};

// Accepts each sample with a default Status and keeps totals. The counters are atomic because the
// test reads them while a capture is writing.
class CountingTrack final : public media::SampleTrack {
 public:
  Status WriteSample(media::MediaSample sample) override {
    bytes += sample.data.size();
    ++samples;
    return {};
  }
  std::atomic<std::size_t> samples{0};
  std::atomic<std::size_t> bytes{0};
};

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, std::string_view value) {
    // Only the pointer to the name is kept, so the name must outlive this object; the tests pass
    // string literals.
    saved_.emplace_back(name, getEnv(name));
    setEnv(name, value);
  }
  ~ScopedEnv() {
    // Newest first, so that the oldest value is written last. A variable set twice has two
    // entries: x changed to 1 and then 2 saves x and 1, and goes back to 1 and then x.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      setEnv(it->first, it->second);
  }

 private:
  std::vector<std::pair<const char*, std::string>> saved_;
};

// Polls pred every 5 ms on the real steady clock, so advancing the test's clock does not shorten
// the wait. pred is tried before the deadline is looked at, so it runs at least once and a
// condition that already holds returns without sleeping.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Processes whose parent is this test.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // atoi gives 0 for entries that are not process numbers, such as "self", and these are
    // skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "12 (a b) S 7" the text after close + 2 is "S 7": the
    // state, then the parent.
    const auto close = line.rfind(')');
    // A process that ended after readdir listed it leaves an empty line here.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Direct children only. One that has exited but was not waited for is still in /proc and
    // counts, so an empty result also means that ended encoders were reaped.
    if (ppid == ::getpid()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

using kelto::testing::settledCount;
using kelto::testing::threadCount;

// A missing file reads as an empty string. starts() and overlapped() rely on this: no log means no
// starts, and no overlap file means no overlap.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the old content, so the mode file holds just the latest mode.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::trunc | std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// What one encoder start was asked to do, from its command line.
struct EncoderStart {
  std::string line;
  // Throws std::invalid_argument when the line has no bitrate, since match then gives "" and stoi
  // cannot read it. The text accessors return "" instead.
  int kbps() const { return std::stoi(match(R"(-b:v (\d+)k)")); }
  std::string scale() const { return match(R"(scale=(\d+:\d+))"); }
  std::string captureSize() const { return match(R"(-video_size (\S+))"); }
  std::string input() const { return match(R"(-i (\S+))"); }
  // Returns the first group of the first match, so "-b:v 4000k" yields "4000". re must contain a
  // group.
  std::string match(const char* re) const {
    std::smatch m;
    return std::regex_search(line, m, std::regex(re)) ? m[1].str() : "";
  }
};

// ---- Fixture ------------------------------------------------------------------------------

// A fake encoder: logs each start's arguments, notes when a previous encoder is still alive,
// then does what the "mode" file says: "h264" or "vp8" writes a short real stream and waits to
// be killed, "silent" writes nothing and waits, "fail" exits 1 at once.
class CaptureTest : public ::testing::Test {
 protected:
  // The streams are encoded once for the whole suite and replayed by each run of the script.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    // The picture sizes are small and match none of the fixture's monitors, so a test can tell
    // whether a reported size came from the stream or was computed from the monitor.
    const auto h264 = encodeTestStream(Codec::H264AnnexB, 160, 120, 20, 15);
    const auto ivf = encodeTestStream(Codec::VP8IVF, 320, 240, 20, 15);
    writeFile(dir_->path() + "/stream.h264", std::string(h264.begin(), h264.end()));
    writeFile(dir_->path() + "/stream.vp8", std::string(ivf.begin(), ivf.end()));
    const std::string d = dir_->path();
    // exec keeps the shell's process number, so the one written to the pid file is also that of
    // the waiting sleep, and killing it leaves no grandchild behind. kill -0 sends no signal and
    // only asks whether the process exists. It also succeeds for a process not yet reaped, so a
    // new start counts as an overlap until the old encoder has been waited for.
    encoder_ = dir_->script(
        "encoder",
        "d=" + d +
            "\n"
            "if [ -f $d/pid ] && kill -0 \"$(cat $d/pid)\" 2>/dev/null; then echo overlap >> "
            "$d/overlap; fi\n"
            "echo $$ > $d/pid\n"
            "echo \"$*\" >> $d/log\n"
            "mode=$(cat $d/mode)\n"
            "case $mode in\n"
            "  fail) echo 'device lost' >&2; exit 1 ;;\n"
            "  silent) exec sleep 600 ;;\n"
            "  *) cat $d/stream.$mode; exec sleep 600 ;;\n"
            "esac");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    ASSERT_GT(readFile(dir_->path() + "/stream.h264").size(), 100u) << "ffmpeg made no stream";
    // The folder outlives a single test, so the last test's starts and overlaps would otherwise be
    // counted in this one.
    for (const char* f : {"/log", "/pid", "/overlap"})
      ::unlink((dir_->path() + f).c_str());
    mode("h264");
    env.set("TARVO_FFMPEG_PATH", encoder_);
    // Empty values select the defaults, so settings of the machine running the tests have no
    // effect.
    for (const char* name :
         {"TARVO_VIDEO_BITRATE_KBPS", "TARVO_VIDEO_FPS", "TARVO_MAX_WIDTH", "TARVO_MAX_HEIGHT"}) {
      env.set(name, "");
    }
    // The first monitor is too large for 1920x1080 and has an offset in both directions, the
    // second fits unscaled, and the third lies left of the origin.
    monitors.list = {monitor("a", 0, 100, 50, 2560, 1600), monitor("b", 1, 2560, 0, 1366, 768),
                     monitor("c", 2, -1920, 0, 1920, 1080)};
  }

  void TearDown() override {
    session.cancel();
    // Destroyed here and not with the fixture, so that the check for leftover processes comes
    // after it.
    sup.reset();
    EXPECT_TRUE(children().empty());
  }

  static void mode(std::string_view m) { writeFile(dir_->path() + "/mode", m); }

  // Changes to the environment or to monitors.list belong before this call, because setUp works
  // from them.
  captureSupervisor& makeSupervisor() {
    sup = std::make_unique<captureSupervisor>(
        captureDeps{host, session, monitors, geometry, channels});
    sup->setUp();
    return *sup;
  }

  // One entry per log line, oldest first. The script writes its line some time after the capture
  // begins, so wait with startedTimes before reading the newest entry.
  std::vector<EncoderStart> starts() const {
    std::vector<EncoderStart> out;
    std::istringstream in(readFile(dir_->path() + "/log"));
    for (std::string line; std::getline(in, line);)
      out.push_back({line});
    return out;
  }
  // Capture runs begun so far (each shows "Preparando…" as it starts, before its encoder runs).
  std::size_t restarts() const { return countStatus(video::kCapturePreparing); }
  bool startedTimes(std::size_t n) const {
    return eventually([&] { return starts().size() >= n; });
  }
  bool overlapped() const { return !readFile(dir_->path() + "/overlap").empty(); }

  // The texts of one kind of line, in the order they were sent.
  std::vector<std::string> events(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& line : lines.lines()) {
      auto [k, text] = eventOf(line);
      if (k == kind) out.push_back(text);
    }
    return out;
  }
  std::vector<std::string> statuses() const { return events("status"); }
  std::size_t countStatus(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& s : statuses())
      n += s == text;
    return n;
  }
  // Waits until the current run has shown "Conectado" `n` times in all.
  bool connectedTimes(std::size_t n) {
    return eventually([&] { return countStatus(video::kCaptureConnected) >= n; });
  }

  // Starts a capture with a track, as a successful offer does, and waits for its first frame.
  void startStreaming(captureSupervisor& s) {
    host.state().setActive(true);
    s.setVideoTrack(track);
    const std::size_t before = countStatus(video::kCaptureConnected);
    s.restartCapture();
    ASSERT_TRUE(connectedTimes(before + 1));
  }

  static std::unique_ptr<TempDir> dir_;
  static std::string encoder_;

  ScopedEnv env;
  ManualClock clock;
  RecordingSink lines;
  desktopHost host{Context::root(), lines, clock};
  Context session = host.context().child();
  FakeMonitors monitors;
  FakeGeometry geometry;
  FakeChannels channels;
  std::shared_ptr<CountingTrack> track = std::make_shared<CountingTrack>();
  std::unique_ptr<captureSupervisor> sup;
};

std::unique_ptr<TempDir> CaptureTest::dir_;
std::string CaptureTest::encoder_;

// ---- Settings and sizes -----------------------------------------------------------------------

TEST(CaptureSettings, BitrateAndFrameRateFromTheEnvironment) {
  struct Case {
    const char* kbps;
    const char* fps;
    captureSettings want;
  };
  // Numbers are held to 128..50000 kbps and 5..60 frames per second, so 50 becomes 128 and 120
  // becomes 60. Text that is no number gives the defaults 8000 and 15, while spaces around a
  // number are ignored. "-1" and "0" are numbers, so they give the minimum and not the default.
  const Case cases[] = {
      {"", "", {8000, 15}},         {"50", "2", {128, 5}},        {"90000", "120", {50000, 60}},
      {"abc", "fast", {8000, 15}},  {" 2500 ", "30", {2500, 30}}, {"128", "5", {128, 5}},
      {"50000", "60", {50000, 60}}, {"-1", "0", {128, 5}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the old values are back before the next case starts.
    ScopedEnv env;
    env.set("TARVO_VIDEO_BITRATE_KBPS", c.kbps);
    env.set("TARVO_VIDEO_FPS", c.fps);
    EXPECT_EQ(captureSettings::fromEnvironment(), c.want) << c.kbps << " / " << c.fps;
  }
}

TEST(CaptureSettings, FitDimensions) {
  struct Case {
    std::int64_t w, h, maxW, maxH;
    outputSize want;
  };
  // For 2560x1600 the width limit gives 1600 × 1920 ÷ 2560 = 1200 lines, over 1080, so the height
  // decides: 2560 × 1080 ÷ 1600 = 1728. A source side below 2 counts as unknown and gives the
  // maxima, as 1440x1 shows, whereas 5000x3 is a valid source whose height merely scales to 1. The
  // huge square needs 64-bit products: 2^40 × 1920 is about 2^51.
  const Case cases[] = {
      {3840, 2160, 1920, 1080, {1920, 1080}},  // scaled by width
      {2560, 1600, 1920, 1080, {1728, 1080}},  // width, then height
      {1366, 768, 1920, 1080, {1366, 768}},    // fits
      {1365, 767, 1920, 1080, {1364, 766}},    // rounded down to even
      {1080, 1920, 1920, 1080, {606, 1080}},   // portrait: 1080 × 1080 ÷ 1920 = 607 → 606
      {0, 900, 1920, 1080, {1920, 1080}},      // unknown size
      {1440, 1, 1920, 1080, {1920, 1080}},
      {3840, 2160, 0, 1, {1920, 1080}},  // maxima below 2 are the defaults
      {3840, 2160, 1280, 720, {1280, 720}},
      {5000, 3, 1920, 1080, {1920, 2}},  // a side that scales below 2 becomes 2
      {1LL << 40, 1LL << 40, 1920, 1080, {1080, 1080}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitDimensions(c.w, c.h, c.maxW, c.maxH), c.want)
        << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
  }
}

TEST(CaptureSettings, FitDimensionsReadsTheMaxima) {
  struct Case {
    const char* maxW;
    const char* maxH;
    outputSize want;
  };
  // Each maximum falls back on its own: with "960" and no height the limits are 960x1080, and 2160
  // × 960 ÷ 3840 = 540 lines fit. A width of "1" is below 2 and counts as not given.
  const Case cases[] = {
      {"", "", {1920, 1080}},       {"0", "1", {1920, 1080}}, {"1", "", {1920, 1080}},
      {"1280", "720", {1280, 720}}, {"960", "", {960, 540}},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("TARVO_MAX_WIDTH", c.maxW);
    env.set("TARVO_MAX_HEIGHT", c.maxH);
    EXPECT_EQ(fitDimensions(3840, 2160), c.want) << c.maxW << " / " << c.maxH;
  }
}

TEST(CaptureSettings, EncoderBitrate) {
  struct Case {
    std::int64_t target, configured, want;
  };
  // The smaller of target and configured, but at least 128: 9000 is cut to 8000, and 127, 0 and -5
  // are raised to 128.
  const Case cases[] = {
      {8000, 8000, 8000}, {3000, 8000, 3000}, {9000, 8000, 8000}, {127, 8000, 128},
      {0, 8000, 128},     {-5, 8000, 128},    {128, 8000, 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoderBitrate(c.target, c.configured), c.want) << c.target << " / " << c.configured;
  }
}

TEST(EncoderReport, Payload) {
  const video::FeedbackSnapshot snap{.rembKbps = 3000,
                                     .targetKbps = 2500,
                                     .sentKbps = 2210,
                                     .reportAgeMs = 150,
                                     .state = "holding",
                                     .rttMs = 12.5,
                                     .lossPct = 1.5};
  // Compared as text, so the key order is part of the check: sorted by name, in the inner object
  // too. The snapshot's targetKbps appears as requested_kbps, while the outer target_kbps is the
  // bitrate passed as an argument.
  EXPECT_EQ(encoderReportPayload("vp8", 8000, 2500, snap),
            R"({"backend":"ffmpeg-vp8","configured_kbps":8000,"feedback":{"loss_pct":1.5,)"
            R"("remb_kbps":3000,"requested_kbps":2500,"rr_age_ms":150,"rtt_ms":12.5,)"
            R"("sent_kbps":2210,"state":"holding"},"source_version":"2.1.4","target_kbps":2500})");
}

// ---- Set-up and capture selection ----------------------------------------------------------

TEST_F(CaptureTest, SetUpInstallsTheCaptureControlsAndRemovesThem) {
  env.set("TARVO_VIDEO_BITRATE_KBPS", "90000");
  captureSupervisor& s = makeSupervisor();

  const auto installed = host.capture().monitors();
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed[2].ID, "c");
  ASSERT_TRUE(host.capture().select());
  EXPECT_TRUE(host.capture().select()(1).ok());
  EXPECT_EQ(s.selectionQueue().tryReceive(), std::optional<std::int64_t>(1));

  EXPECT_EQ(s.selectedIndex(), 0);
  EXPECT_EQ(s.selectedMonitor().ID, "a");
  EXPECT_EQ(s.settings(), (captureSettings{50000, 15}));
  EXPECT_EQ(s.appliedKbps(), 50000);
  EXPECT_EQ(s.feedbackSink()->target.load(), 50000);
  EXPECT_FALSE(s.feedbackController());
  EXPECT_EQ(s.mediaGeneration().load(), 0u);
  EXPECT_EQ(s.selectedCodec(), media::VideoCodec::h264);
  EXPECT_FALSE(s.hasVideoTrack());
  EXPECT_TRUE(statuses().empty());

  s.removeCaptureControls();
  EXPECT_FALSE(host.capture().select());
  EXPECT_TRUE(host.capture().monitors().empty());
}

TEST_F(CaptureTest, AnEmptyMonitorListStillHasOneEntry) {
  // With no monitors the supervisor supplies one entry of its own, so index 0 remains a valid
  // choice and 1 is the first invalid one.
  monitors.list.clear();
  captureSupervisor& s = makeSupervisor();
  EXPECT_EQ(s.monitors().size(), 1u);
  EXPECT_TRUE(s.captureSelect(0).ok());
  EXPECT_EQ(s.captureSelect(1).error().message, "invalid_monitor");
}

TEST_F(CaptureTest, CaptureSelectErrors) {
  captureSupervisor& s = makeSupervisor();
  auto hostSelect = host.capture().select();
  struct Step {
    std::int64_t index;
    const char* want;  // "" for success
  };
  const Step steps[] = {{-1, "invalid_monitor"},
                        {3, "invalid_monitor"},
                        {2, ""},
                        {0, "busy"},
                        {5, "invalid_monitor"}};
  for (const Step& st : steps) {
    for (const auto& select :
         {std::function<Status(std::int64_t)>([&](std::int64_t i) { return s.captureSelect(i); }),
          hostSelect}) {
      const Status got = select(st.index);
      EXPECT_EQ(got.ok() ? "" : got.error().message, st.want) << st.index;
      if (got.ok()) break;  // the queue is now full: the host's copy would say "busy"
    }
  }
  EXPECT_EQ(s.selectionQueue().tryReceive(), std::optional<std::int64_t>(2));
  EXPECT_FALSE(s.selectionQueue().tryReceive());

  session.cancel();
  EXPECT_EQ(hostSelect(1).error().message, "session_ended");
  EXPECT_EQ(hostSelect(-1).error().message, "invalid_monitor");

  // A copy taken before the session ended stays safe to call after the supervisor is gone.
  sup.reset();
  EXPECT_EQ(hostSelect(1).error().message, "session_ended");
}

// ---- Capture runs ----------------------------------------------------------------------------

TEST_F(CaptureTest, RestartWithoutTrackOnlyStops) {
  captureSupervisor& s = makeSupervisor();
  s.restartCapture();
  s.restartCapture();
  // Each restart raises the generation by one even with no track, when there is nothing to start.
  EXPECT_EQ(s.mediaGeneration().load(), 2u);
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(starts().empty());
}

TEST_F(CaptureTest, AnH264RunStreamsTheSelectedMonitor) {
  captureSupervisor& s = makeSupervisor();
  // Set before the capture starts, so that the run's frames are counted by this controller.
  auto controller = std::make_shared<video::EncoderFeedbackController>(8000, 1);
  s.setFeedbackController(controller);
  startStreaming(s);

  EXPECT_EQ(s.mediaGeneration().load(), 1u);
  const auto st = statuses();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st[0], video::kCapturePreparing);
  EXPECT_EQ(st[1], video::kCaptureConnected);

  const auto runs = starts();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kbps(), 8000);
  // 2560x1600 fitted into 1920x1080. The fake stream itself is 160x120, so finding 1728x1080 in
  // the geometry below shows that an H.264 run reports the computed size and not the stream's.
  EXPECT_EQ(runs[0].scale(), "1728:1080");
  EXPECT_EQ(runs[0].captureSize(), "2560x1600");
  // The monitor's offset must be part of the input, or the capture would show another part of the
  // desktop.
  EXPECT_NE(runs[0].input().find("+100,50"), std::string::npos) << runs[0].line;

  // The start hook: the geometry, then every control channel hears the frame size.
  EXPECT_EQ(geometry.recorded(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1728, 1080}}));
  // Exactly one message per channel: the frame notice is sent at the start and not for each
  // picture.
  for (const auto& c : channels.channels) {
    EXPECT_EQ(c->messages(), (std::vector<std::pair<std::string, std::string>>{{"frame", ""}}));
  }

  // The sink records the start on the session clock; the controller sees the frames.
  const auto sinkNow = s.feedbackSink();
  // An exact comparison works because nobody has advanced the session clock since the start.
  EXPECT_EQ(sinkNow->lastApplied.load(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(s.feedbackNow().time_since_epoch())
                .count());
  EXPECT_GT(track->samples.load(), 0u);
  // Polled, because the frames may reach the controller a little after the "Conectado" line that
  // startStreaming waited for.
  EXPECT_TRUE(eventually([&] { return controller->Snapshot(s.feedbackNow()).sentKbps > 0; }));

  s.stopCapture();
  // Stopping raises the generation as well, here from 1 to 2.
  EXPECT_EQ(s.mediaGeneration().load(), 2u);
  // Not polled: the encoder must be gone by the time stopCapture returns.
  EXPECT_TRUE(children().empty());
  EXPECT_TRUE(events("capture.error").empty());
}

TEST_F(CaptureTest, AVP8RunTakesTheSizeFromTheStream) {
  mode("vp8");
  captureSupervisor& s = makeSupervisor();
  s.setSelectedCodec(media::VideoCodec::vp8);
  startStreaming(s);
  // The monitor would give 1728x1080; 320x240 is the size the test stream was encoded at.
  EXPECT_EQ(geometry.recorded(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{320, 240}}));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_NE(starts()[0].line.find("-c:v libvpx"), std::string::npos);
}

TEST_F(CaptureTest, RestartStopsTheOldCaptureFirst) {
  captureSupervisor& s = makeSupervisor();
  startStreaming(s);
  // Starts at 2 because startStreaming made the first run. A restart raises the generation once,
  // although it both stops and starts.
  for (int i = 2; i <= 4; ++i) {
    s.restartCapture();
    EXPECT_EQ(s.mediaGeneration().load(), static_cast<std::uint64_t>(i));
    // Waiting for each run to connect ensures that the next restart has a live encoder to stop.
    ASSERT_TRUE(connectedTimes(static_cast<std::size_t>(i)));
  }
  EXPECT_EQ(starts().size(), 4u);
  // The script would have noted an overlap if a new encoder had started before the old one was
  // killed and reaped.
  EXPECT_FALSE(overlapped());
  EXPECT_EQ(countStatus(video::kCapturePreparing), 4u);
  EXPECT_EQ(countStatus(video::kCaptureConnected), 4u);
}

TEST_F(CaptureTest, AFailingEncoderIsReportedOnce) {
  mode("fail");
  captureSupervisor& s = makeSupervisor();
  host.state().setActive(true);
  s.setVideoTrack(track);
  s.restartCapture();
  ASSERT_TRUE(eventually([&] { return !events("capture.error").empty(); }));
  s.stopCapture();  // the run has ended by itself; this only waits for it
  EXPECT_EQ(events("capture.error"), std::vector<std::string>{std::string(R"({"message":")") +
                                                              video::kCaptureGenericError + "\"}"});
  const auto st = statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], video::kCapturePreparing);
  EXPECT_EQ(st[1], video::kCaptureGenericError);

  // A failed run is not restarted for feedback.
  EXPECT_TRUE(s.feedbackSink()->ForceKeyframe().ok());
  clock.advance(5s);
  s.feedbackTick();
  EXPECT_EQ(restarts(), 1u);
}

TEST_F(CaptureTest, AStoppedCaptureReportsNoError) {
  mode("silent");
  captureSupervisor& s = makeSupervisor();
  host.state().setActive(true);
  s.setVideoTrack(track);
  s.restartCapture();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  s.stopCapture();
  EXPECT_TRUE(events("capture.error").empty());
  EXPECT_EQ(statuses(), std::vector<std::string>{video::kCapturePreparing});
}

TEST_F(CaptureTest, FramesOfAnInactiveSessionDoNotConnect) {
  captureSupervisor& s = makeSupervisor();
  s.setVideoTrack(track);
  s.restartCapture();
  // Several samples have passed the first-frame point, so a "Conectado" line would have had its
  // chance to appear. host.active was never set.
  ASSERT_TRUE(eventually([&] { return track->samples.load() > 3; }));
  s.stopCapture();
  EXPECT_EQ(statuses(), std::vector<std::string>{video::kCapturePreparing});
}

// Writes as the pacer does: a sample under way when the media generation changes is given up
// with the cancellation error. With `hold`, the next sample waits for that change.
class PacedTrack final : public media::SampleTrack {
 public:
  explicit PacedTrack(const std::atomic<std::uint64_t>& generation) : generation_(generation) {}
  Status WriteSample(media::MediaSample) override {
    const std::uint64_t g = generation_.load();
    ++entered;
    const bool wait = hold.exchange(false);
    waiting = wait;
    const auto until = std::chrono::steady_clock::now() + (wait ? 10s : 1ms);
    while (std::chrono::steady_clock::now() < until) {
      if (generation_.load() != g) {
        waiting = false;
        ++gaveUp;
        return kCanceled;
      }
      std::this_thread::sleep_for(50us);
    }
    waiting = false;
    ++samples;
    return {};
  }
  std::atomic<bool> hold{false};
  std::atomic<bool> waiting{false};
  std::atomic<int> entered{0};
  std::atomic<int> gaveUp{0};
  std::atomic<int> samples{0};

 private:
  const std::atomic<std::uint64_t>& generation_;
};

// A track that takes three samples, then refuses every write with a given error.
class FailingTrack final : public media::SampleTrack {
 public:
  explicit FailingTrack(Error e) : error_(std::move(e)) {}
  Status WriteSample(media::MediaSample) override {
    if (samples.load() == 3) return error_;
    ++samples;
    return {};
  }
  std::atomic<int> samples{0};

 private:
  Error error_;
};

// A stop raises the media generation, which makes the pacer give up the sample under way, and
// cancels the capture. Whichever the streaming thread sees first, that sample's end is the stop,
// not a failure: here the generation rises and the cancellation has not come yet.
TEST_F(CaptureTest, ASampleGivenUpForANewGenerationIsNoFailure) {
  captureSupervisor& s = makeSupervisor();
  PacedTrack paced(s.mediaGeneration());
  auto shared = std::shared_ptr<media::SampleTrack>(&paced, [](media::SampleTrack*) {});
  host.state().setActive(true);
  s.setVideoTrack(shared);
  paced.hold = true;
  s.restartCapture();
  ASSERT_TRUE(eventually([&] { return paced.waiting.load(); }));
  s.mediaGeneration().fetch_add(1);
  ASSERT_TRUE(eventually([&] { return paced.gaveUp.load() == 1; }));
  s.restartCapture();  // joins the run that gave up
  ASSERT_TRUE(connectedTimes(1));
  s.stopCapture();
  EXPECT_TRUE(events("capture.error").empty());
  EXPECT_EQ(countStatus(video::kCaptureGenericError), 0u);
  s.setVideoTrack(nullptr);
}

// Restarts back to back while samples are written, on a machine kept busy by stress-ng: the
// streaming thread and the session loop are preempted anywhere. No restart ends the picture.
TEST_F(CaptureTest, RestartsRacingSampleWritesUnderLoadNeverEndThePicture) {
  if (::access("/usr/bin/stress-ng", X_OK) != 0) GTEST_SKIP() << "stress-ng is not installed";
  Context loadCtx = Context::root();
  ProcessOptions load;
  load.program = "/usr/bin/stress-ng";
  load.args = {"--cpu", "4", "--timeout", "60s", "--quiet"};
  load.out = ProcessOptions::Stdout::Null;
  auto stress = Process::start(loadCtx, std::move(load));
  ASSERT_TRUE(stress.ok()) << stress.error().message;

  captureSupervisor& s = makeSupervisor();
  PacedTrack paced(s.mediaGeneration());
  auto shared = std::shared_ptr<media::SampleTrack>(&paced, [](media::SampleTrack*) {});
  host.state().setActive(true);
  s.setVideoTrack(shared);
  constexpr int kRestarts = 150;
  for (int i = 0; i < kRestarts; ++i) {
    const int before = paced.entered.load();
    s.restartCapture();
    // The next restart comes while this run writes its first samples.
    ASSERT_TRUE(eventually([&] { return paced.entered.load() > before; }));
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
  }
  const std::size_t connected = countStatus(video::kCaptureConnected);
  s.restartCapture();
  EXPECT_TRUE(connectedTimes(connected + 1)) << "the last restart brought no picture";
  s.stopCapture();
  loadCtx.cancel();
  (void)stress->wait();
  EXPECT_GT(paced.gaveUp.load(), 0) << "no restart met a sample under way";
  EXPECT_TRUE(events("capture.error").empty());
  EXPECT_EQ(countStatus(video::kCaptureGenericError), 0u);
  s.setVideoTrack(nullptr);
}

// A track whose connection has closed (the viewer left, or the connection failed) ends the
// stream quietly; any other refused write is the capture's failure, shown with the generic text
// and its cause on one line of standard error.
TEST_F(CaptureTest, OnlyAFailureOfTheCaptureItselfIsReported) {
  struct Case {
    Error error;
    bool reported;
  };
  const Case cases[] = {{media::kTrackClosed, false}, {makeError("media packet too large"), true}};
  // ThreadSanitizer starts a thread of its own with the process's first one: before the counts.
  std::thread([] {}).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    const std::size_t errors = events("capture.error").size();
    const std::size_t failures = countStatus(video::kCaptureGenericError);
    captureSupervisor& s = makeSupervisor();
    auto failing = std::make_shared<FailingTrack>(c.error);
    host.state().setActive(true);
    s.setVideoTrack(failing);
    const int threads = threadCount();
    ::testing::internal::CaptureStderr();
    s.restartCapture();
    ASSERT_TRUE(eventually([&] { return failing->samples.load() == 3; }));
    // The run ends by itself: its task and the encoder's reader are gone.
    EXPECT_EQ(settledCount(threadCount, [&](int n) { return n <= threads; }), threads);
    s.stopCapture();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Neither ended run is restarted for feedback (no "Preparando…" for a viewer who left).
    const std::size_t begun = restarts();
    EXPECT_TRUE(s.feedbackSink()->ForceKeyframe().ok());
    clock.advance(5s);
    s.feedbackTick();
    EXPECT_EQ(restarts(), begun);
    EXPECT_EQ(events("capture.error").size() - errors, c.reported ? 1u : 0u);
    EXPECT_EQ(countStatus(video::kCaptureGenericError) - failures, c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(err, "kelto-desk-core: capture failed: " + c.error.message + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
    s.setVideoTrack(nullptr);
    sup.reset();
  }
}

// ---- Feedback restarts ---------------------------------------------------------------------

TEST_F(CaptureTest, FeedbackRestartsFollowTheRule) {
  captureSupervisor& s = makeSupervisor();
  startStreaming(s);
  auto sink = s.feedbackSink();
  std::size_t runs = 1;

  // Nothing asked: no restart, however long.
  clock.advance(10s);
  s.feedbackTick();
  EXPECT_EQ(restarts(), runs);

  // A lower bitrate is applied by a restart, not sooner than 2 s after the last start.
  s.restartCapture();
  ASSERT_TRUE(connectedTimes(++runs));
  sink->target = 4000;
  clock.advance(1999ms);
  s.feedbackTick();
  EXPECT_EQ(restarts(), runs);
  clock.advance(1ms);
  s.feedbackTick();
  ASSERT_EQ(restarts(), ++runs);
  ASSERT_TRUE(startedTimes(runs));
  EXPECT_EQ(starts().back().kbps(), 4000);
  EXPECT_EQ(s.appliedKbps(), 4000);
  EXPECT_EQ(s.pacingTargetKbps(*sink), 4000);

  // A keyframe request restarts at the same bitrate, once, after the first frame.
  EXPECT_TRUE(sink->ForceKeyframe().ok());
  clock.advance(2s);
  ASSERT_TRUE(connectedTimes(runs));
  s.feedbackTick();
  ASSERT_EQ(restarts(), ++runs);
  ASSERT_TRUE(startedTimes(runs));
  EXPECT_EQ(starts().back().kbps(), 4000);
  EXPECT_FALSE(sink->keyframe.load());
  ASSERT_TRUE(connectedTimes(runs));
  clock.advance(2s);
  s.feedbackTick();
  EXPECT_EQ(restarts(), runs);

  // Not while the session is not active, nor without a track.
  sink->target = 3000;
  host.state().setActive(false);
  s.feedbackTick();
  EXPECT_EQ(restarts(), runs);
  host.state().setActive(true);
  s.feedbackTick();
  ASSERT_EQ(restarts(), ++runs);
  ASSERT_TRUE(startedTimes(runs));
  EXPECT_EQ(starts().back().kbps(), 3000);

  s.stopCapture();
  s.setVideoTrack(nullptr);
  sink->target = 2000;
  clock.advance(5s);
  s.feedbackTick();
  EXPECT_EQ(restarts(), runs);
  EXPECT_FALSE(overlapped());
}

TEST_F(CaptureTest, NoFeedbackRestartBeforeTheFirstFrame) {
  mode("silent");
  captureSupervisor& s = makeSupervisor();
  host.state().setActive(true);
  s.setVideoTrack(track);
  s.restartCapture();
  EXPECT_TRUE(s.feedbackSink()->ForceKeyframe().ok());
  s.feedbackSink()->target = 1000;
  clock.advance(10s);
  s.feedbackTick();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  s.stopCapture();
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(CaptureTest, ANewSinkStartsAtTheConfiguredBitrate) {
  env.set("TARVO_VIDEO_BITRATE_KBPS", "3000");
  captureSupervisor& s = makeSupervisor();
  s.setFeedbackController(std::make_shared<video::EncoderFeedbackController>(3000, 1));
  auto first = s.feedbackSink();
  // Lowered to show that the new sink does not inherit it: the second one starts at the configured
  // 3000.
  first->target = 1000;
  auto second = s.newFeedbackSink();
  EXPECT_NE(first, second);
  EXPECT_EQ(s.feedbackSink(), second);
  EXPECT_EQ(second->target.load(), 3000);
  // A new sink also drops the controller, so one has to be set again before reports are sent.
  EXPECT_FALSE(s.feedbackController());
  // The sink's debounce runs on the session clock.
  second->lastApplied =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.feedbackNow().time_since_epoch())
          .count();
  // One second after lastApplied is too soon for SetBitrate; the second advance reaches 2 s, where
  // it is accepted.
  clock.advance(1s);
  EXPECT_EQ(second->SetBitrate(3500).error().message, "encoder_restart_debounce");
  clock.advance(1s);
  EXPECT_TRUE(second->SetBitrate(3500).ok());
}

// The peer connection stamps its sender reports on this clock, and round-trip times are
// measured against those stamps at feedbackNow(): the two are one clock, the session's, and
// stay one after the supervisor is gone.
TEST_F(CaptureTest, TheReportClockIsTheFeedbackClock) {
  captureSupervisor& s = makeSupervisor();
  const auto reports = s.feedbackClock();
  EXPECT_EQ(reports(), s.feedbackNow());
  clock.advance(1500ms);
  EXPECT_EQ(reports(), s.feedbackNow());
  sup.reset();
  // The supervisor is gone, so feedbackNow() can't be asked; the copied clock is checked by how
  // far it moves.
  const auto before = reports();
  clock.advance(1s);
  EXPECT_EQ(reports() - before, std::chrono::seconds(1));
}

// ---- Monitor switch and report -----------------------------------------------------------

TEST_F(CaptureTest, MonitorSwitchRestartsAndAnnounces) {
  captureSupervisor& s = makeSupervisor();
  startStreaming(s);
  ASSERT_TRUE(host.capture().select()(1).ok());
  const auto index = s.selectionQueue().tryReceive();
  ASSERT_TRUE(index);
  s.selectMonitor(*index);
  ASSERT_TRUE(connectedTimes(2));

  EXPECT_EQ(s.selectedIndex(), 1);
  EXPECT_EQ(s.selectedMonitor().ID, "b");
  const auto runs = starts();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].captureSize(), "1366x768");
  EXPECT_EQ(runs[1].scale(), "1366:768");
  EXPECT_NE(runs[1].input().find("+2560,0"), std::string::npos) << runs[1].line;

  const std::string want = monitorsPayload(monitors.list, monitors.list[1]);
  for (const auto& c : channels.channels) {
    const auto sent = c->messages();
    std::size_t at = sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].first == "screen.monitors") at = i;
    }
    ASSERT_LT(at + 1, sent.size());
    EXPECT_EQ(sent[at].second, want);
    EXPECT_EQ(sent[at + 1].first, "frame");
    EXPECT_EQ(c->payloadsOf("screen.monitors").size(), 1u);
  }
  EXPECT_FALSE(overlapped());
}

TEST_F(CaptureTest, EncoderReportNeedsAController) {
  captureSupervisor& s = makeSupervisor();
  // With no controller there are no figures to report, so nothing is sent.
  s.reportTick();
  for (const auto& c : channels.channels)
    EXPECT_TRUE(c->messages().empty());

  s.setFeedbackController(std::make_shared<video::EncoderFeedbackController>(8000, 42));
  s.reportTick();
  s.setSelectedCodec(media::VideoCodec::vp8);
  s.reportTick();
  for (const auto& c : channels.channels) {
    // The codec is read at each tick, so one controller yields an h264 and then a vp8 report. No
    // receiver report has come in, which shows as -1 for its age and the round-trip time, and the
    // requested bitrate is the 8000 the controller began with.
    EXPECT_EQ(c->payloadsOf("video.encoder"),
              (std::vector<std::string>{
                  R"({"backend":"ffmpeg-h264","configured_kbps":8000,"feedback":{"loss_pct":0,)"
                  R"("remb_kbps":0,"requested_kbps":8000,"rr_age_ms":-1,"rtt_ms":-1,)"
                  R"("sent_kbps":0,"state":"startup"},"source_version":"2.1.4",)"
                  R"("target_kbps":8000})",
                  R"({"backend":"ffmpeg-vp8","configured_kbps":8000,"feedback":{"loss_pct":0,)"
                  R"("remb_kbps":0,"requested_kbps":8000,"rr_age_ms":-1,"rtt_ms":-1,)"
                  R"("sent_kbps":0,"state":"startup"},"source_version":"2.1.4",)"
                  R"("target_kbps":8000})"}));
  }
}

// ---- Teardown --------------------------------------------------------------------------------

TEST_F(CaptureTest, TeardownLeavesNoProcessAndNoThread) {
  // The thread sanitizer starts a thread of its own with the process's first thread: started
  // here, it is in every count below.
  std::thread([] {}).join();
  const int baseline = threadCount();
  {
    captureSupervisor& s = makeSupervisor();
    startStreaming(s);
    EXPECT_FALSE(children().empty());
    // Checks that streaming does use threads of its own; otherwise the comparison with the
    // baseline at the end would prove nothing.
    EXPECT_GT(threadCount(), baseline);
  }
  session.cancel();
  sup.reset();
  EXPECT_TRUE(children().empty());
  // Compared for equality with the count taken before the supervisor existed, so a single thread
  // left over fails the test.
  EXPECT_EQ(settledCount(threadCount, [&](int n) { return n == baseline; }), baseline);
}

// ---- The real session components behind the interfaces ------------------------------------

// kelto-input as the bridge sees it: answers "monitors" with two screens and records the rest.
class FakeHelper final : public nativeLink {
 public:
  Result<std::string> nativeRequest(std::string_view request) override {
    std::lock_guard lock(mu);
    // Monitor queries are answered but not recorded, so seen() holds just the input requests and
    // their positions stay fixed.
    if (request.find("\"monitors\"") != std::string_view::npos) {
      return std::string(
          R"([{"id":"main","index":0,"name":"Built-in","x":0,"y":0,"w":2560,"h":1440,)"
          R"("primary":true},{"id":"side","index":1,"name":"Side","x":2560,"y":0,"w":1920,)"
          R"("h":1080,"primary":false}])");
    }
    requests.emplace_back(request);
    return std::string();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return requests;
  }

 private:
  std::mutex mu;
  std::vector<std::string> requests;
};

TEST_F(CaptureTest, RealComponentsBehindTheInterfaces) {
  FakeHelper helper;
  nativeInputBridge bridge(helper, clock);
  bridgeInput native(bridge);
  auto geo = std::make_shared<captureGeometry>();
  const inputRouter router(
      inputRouterDeps{native, *geo, [this] { return sup->selectedMonitor(); }});
  controlChannelList list;
  sup = std::make_unique<captureSupervisor>(captureDeps{host, session, native, *geo, list});
  captureSupervisor& s = *sup;
  s.setUp();
  ASSERT_EQ(s.monitors().size(), 2u);
  EXPECT_EQ(s.monitors()[1].Source, "Capture screen 1");

  auto dc = std::make_shared<core::testing::FakeDataChannel>();
  auto channel = newControlChannel(
      controlChannelDeps{.ctx = session,
                         .host = host,
                         .dc = dc,
                         .geometry = geo,
                         .input = [&router](const dcJSON& m) { return router.route(m); },
                         .monitors = [&s] { return s.monitors(); },
                         .captureSelect = s.captureSelectOperation(),
                         .selectedIndex = [&s] { return s.selectedIndex(); },
                         .clock = clock});
  core::testing::settleOn(*dc, channel);
  list.add(channel);
  host.state().setActive(true);
  dc->open();

  // Input: the message's own picture size, else the frame size, else the monitor's size.
  dcJSON move;
  move.Type = "mouse";
  move.Event = "move";
  move.X = 640;
  move.Y = 360;
  move.W = 1280;
  move.H = 720;
  EXPECT_TRUE(router.route(move).ok());
  move.W = move.H = 0;
  EXPECT_TRUE(router.route(move).ok());  // no frame size yet: 1:1 on the monitor
  geo->update(1280, 720);
  EXPECT_TRUE(router.route(move).ok());

  // A monitor switch: the channel hears the new selection, then the frame size.
  dc->clear();
  s.selectMonitor(1);
  EXPECT_EQ(dc->types(), (std::vector<std::string>{"screen.monitors", "screen.frame"}));
  EXPECT_NE(dc->sent()[0].find(R"("selected":{"id":"side")"), std::string::npos) << dc->sent()[0];
  EXPECT_TRUE(router.route(move).ok());

  // The encoder report goes to the channel too.
  s.setFeedbackController(std::make_shared<video::EncoderFeedbackController>(8000, 7));
  dc->clear();
  s.reportTick();
  EXPECT_EQ(dc->types(), std::vector<std::string>{"video.encoder"});

  const auto sent = helper.seen();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[0].find(R"("x":1280,"y":720)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(R"("x":640,"y":360)"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find(R"("x":1280,"y":720)"), std::string::npos) << sent[2];
  EXPECT_NE(sent[3].find(R"("x":3520,"y":540)"), std::string::npos) << sent[3];
  list.closeAll();
}

// ---- A real encoder on a real X display -----------------------------------------------------

TEST_F(CaptureTest, RealFFmpegCapturesAnXDisplay) {
  const auto display = input::testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(display) << "Xvfb did not start";
  env.set("DISPLAY", display->name());
  // Replaces the script set in SetUp, so the mode file plays no part in this test.
  env.set("TARVO_FFMPEG_PATH", "ffmpeg");
  // The same size as the display and below the maxima, so both codecs should report 640x480
  // unscaled.
  monitors.list = {monitor("x", 0, 0, 0, 640, 480)};
  captureSupervisor& s = makeSupervisor();
  // Counts over both codecs, because the statuses of the first run stay in the sink.
  std::size_t connected = 0;
  for (const media::VideoCodec codec : {media::VideoCodec::h264, media::VideoCodec::vp8}) {
    // Chosen before the restart inside startStreaming, which also stops the other codec's encoder;
    // one stop at the end is therefore enough.
    s.setSelectedCodec(codec);
    startStreaming(s);
    ++connected;
    EXPECT_EQ(countStatus(video::kCaptureConnected), connected) << media::info(codec).id;
    EXPECT_EQ(geometry.recorded().back(), (std::pair<std::int64_t, std::int64_t>{640, 480}))
        << media::info(codec).id;
  }
  s.stopCapture();
  EXPECT_TRUE(events("capture.error").empty());
}

}  // namespace
}  // namespace kelto::core
