// What a new encoder costs, stage by stage: the time from the decision to restart to the new
// encoder's first frame written to the track, on a real X display with the real ffmpeg.
//
//   DISPLAY=:N encoder_restart_bench [--runs N] [--fps F] [--size WxH] [--codec vp8|h264]
//
// Two parts, both on the Linux lines of video/ffmpeg.cpp (x11grab of DISPLAY at 0,0):
// - the encoder alone, once per variant of the line and run (the product's line, the line
//   without its probe size, the line with one more candidate flag), the variants interleaved:
//   from the process start to x11grab opened ("Input #0" on standard error, at -loglevel
//   info), the encoder set up ("Output #0", written once the first frame has passed the filter
//   and the encoder has opened), the first byte on standard output, the first frame out of our
//   reader (IVF frame, or the Annex B access unit the reader closes), and from SIGKILL to the
//   reap;
// - the core's own path, streamFromFFmpeg as the capture supervisor runs it, with a track that
//   only counts: the stop of a running stream (cancel, kill, reap, the loop's return), then the
//   launch of the next one to its start hook and to its first sample written.
// Figures are medians over the runs in milliseconds; the README beside the click-to-photon
// benchmark has them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "media/sample.h"
#include "video/byte_io.h"
#include "video/ffmpeg.h"
#include "video/h264_annexb.h"
#include "video/ivf.h"
#include "video/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelto;

double msSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct Variant {
  std::string name;
  std::vector<std::string> input;   // added before "-f x11grab"
  std::vector<std::string> output;  // added before the final "-"
  std::string drop{};               // an option taken out of the line with its value
};

// The encoder's line with the info log level (the stage lines) and the variant's flags.
std::vector<std::string> lineFor(media::VideoCodec codec, const video::EncodeSettings& s,
                                 const video::DesktopCapture& cap, const Variant& v) {
  const auto env = video::CaptureEnvironment::fromProcess();
  std::vector<std::string> args =
      codec == media::VideoCodec::vp8
          ? video::desktopVP8Args(video::CapturePlatform::Linux, s, cap, env)
          : video::desktopH264Args(video::CapturePlatform::Linux, s, cap, env);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-loglevel") args[i + 1] = "info";
  }
  if (!v.drop.empty()) {
    const auto at = std::find(args.begin(), args.end(), v.drop);
    if (at != args.end() && at + 1 != args.end()) args.erase(at, at + 2);
  }
  const auto f = std::find(args.begin(), args.end(), "-f");
  args.insert(f, v.input.begin(), v.input.end());
  args.insert(args.end() - 1, v.output.begin(), v.output.end());
  return args;
}

// Notes when the first byte arrives.
class TimedReader final : public video::ByteReader {
 public:
  explicit TimedReader(video::ByteReader& r) : r_(r) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override {
    auto n = r_.read(dst);
    if (n.ok() && *n > 0 && !first) first = Clock::now();
    return n;
  }
  std::optional<Clock::time_point> first;

 private:
  video::ByteReader& r_;
};

struct StderrMarks {
  std::mutex mu;
  std::string text;
  std::map<std::string, Clock::time_point> at;
  void add(std::span<const std::uint8_t> b) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    text.append(reinterpret_cast<const char*>(b.data()), b.size());
    for (const char* mark : {"Input #0", "Output #0"}) {
      if (!at.count(mark) && text.find(mark) != std::string::npos) at[mark] = now;
    }
  }
};

using Row = std::map<std::string, double>;

std::optional<Row> encoderAlone(media::VideoCodec codec, const video::EncodeSettings& s,
                                const video::DesktopCapture& cap, const Variant& v) {
  auto marks = std::make_shared<StderrMarks>();
  const Context ctx = Context::root();
  const auto t0 = Clock::now();
  auto proc = Process::start(
      ctx, {.program = "ffmpeg",
            .args = lineFor(codec, s, cap, v),
            .in = ProcessOptions::Stdin::Null,
            .out = ProcessOptions::Stdout::Pipe,
            .err = ProcessOptions::Stderr::Collect,
            .onStderr = [marks](std::span<const std::uint8_t> b) { marks->add(b); }});
  if (!proc.ok()) {
    std::fprintf(stderr, "encoder_restart_bench: %s\n", proc.error().message.c_str());
    return std::nullopt;
  }
  Row row;
  row["spawn"] = msSince(t0, Clock::now());
  video::FdReader fd(proc->stdoutFd());
  TimedReader timed(fd);
  bool ok = false;
  if (codec == media::VideoCodec::vp8) {
    auto reader = video::NewIVFReader(timed);
    video::IVFFrame frame;
    ok = reader.ok() && (*reader)->NextFrame(frame).ok();
  } else {
    video::AnnexBAccessUnitReader reader(&timed);
    ok = reader.NextAccessUnit().ok();
  }
  const auto framed = Clock::now();
  const auto killed = Clock::now();
  proc->kill();
  (void)proc->wait();
  row["reap"] = msSince(killed, Clock::now());
  if (!ok || !timed.first) {
    std::lock_guard lock(marks->mu);
    std::fprintf(stderr, "encoder_restart_bench: no frame: %s\n", marks->text.c_str());
    return std::nullopt;
  }
  {
    std::lock_guard lock(marks->mu);
    if (marks->at.count("Input #0")) row["x11grab open"] = msSince(t0, marks->at["Input #0"]);
    if (marks->at.count("Output #0")) row["encoder open"] = msSince(t0, marks->at["Output #0"]);
  }
  row["first byte"] = msSince(t0, *timed.first);
  row["first frame read"] = msSince(t0, framed);
  return row;
}

// A track that counts the samples and lets a waiter see the first.
class CountingTrack final : public media::SampleTrack {
 public:
  Status WriteSample(media::MediaSample) override {
    std::lock_guard lock(mu_);
    ++samples_;
    cv_.notify_all();
    return {};
  }
  void waitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return samples_ >= n; });
  }
  int samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int samples_ = 0;
};

// One stream as the capture supervisor runs it.
struct Run {
  Context ctx = Context::root().child();
  CountingTrack track;
  std::thread task;
  std::mutex mu;
  std::optional<Clock::time_point> started, firstSample;
};

void startRun(Run& r, media::VideoCodec codec, const video::EncodeSettings& s,
              const video::DesktopCapture& cap) {
  video::StreamOptions options;
  options.capture = cap;
  options.onStart = [&r](int, int) {
    std::lock_guard lock(r.mu);
    r.started = Clock::now();
  };
  options.onSample = [&r](std::size_t) {
    std::lock_guard lock(r.mu);
    if (!r.firstSample) r.firstSample = Clock::now();
  };
  r.task = std::thread([&r, codec, s, options] {
    const auto out = video::streamFromFFmpeg(codec, r.ctx, r.track, "ffmpeg", s.fps, s.width,
                                             s.height, s.kbps, options);
    if (!out.err.ok()) {
      std::fprintf(stderr, "encoder_restart_bench: stream: %s\n", out.err.error().message.c_str());
    }
  });
}

Row coreRestart(media::VideoCodec codec, const video::EncodeSettings& s,
                const video::DesktopCapture& cap) {
  Row row;
  auto old = std::make_unique<Run>();
  startRun(*old, codec, s, cap);
  old->track.waitFor(3);  // a stream that runs
  const auto decision = Clock::now();
  old->ctx.cancel();
  old->task.join();
  row["stop"] = msSince(decision, Clock::now());
  Run next;
  const auto launch = Clock::now();
  startRun(next, codec, s, cap);
  next.track.waitFor(1);
  {
    std::lock_guard lock(next.mu);
    if (next.started) row["start hook"] = msSince(launch, *next.started);
    if (next.firstSample) row["first sample"] = msSince(launch, *next.firstSample);
  }
  next.ctx.cancel();
  next.task.join();
  return row;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void printTable(const char* title, const std::vector<std::string>& names,
                const std::map<std::string, std::vector<Row>>& rows,
                const std::vector<std::string>& order) {
  std::printf("\n%s (median ms)\n| stage |", title);
  for (const auto& n : names)
    std::printf(" %s |", n.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < names.size(); ++i)
    std::printf("---:|");
  std::printf("\n");
  for (const auto& stage : order) {
    std::printf("| %s |", stage.c_str());
    for (const auto& n : names) {
      std::vector<double> v;
      for (const auto& r : rows.at(n)) {
        if (r.count(stage)) v.push_back(r.at(stage));
      }
      std::printf(" %.1f |", median(v));
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int fps = 30;
  int width = 1280;
  int height = 720;
  media::VideoCodec codec = media::VideoCodec::vp8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--runs") runs = std::atoi(v.c_str());
    if (k == "--fps") fps = std::atoi(v.c_str());
    if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &width, &height);
    if (k == "--codec") codec = v == "h264" ? media::VideoCodec::h264 : media::VideoCodec::vp8;
  }
  const video::EncodeSettings s = video::encodeSettings(fps, width, height, 8000);
  video::DesktopCapture cap;
  cap.Width = width;
  cap.Height = height;

  // The product's line, the line before it had "-probesize 32", and the line with one more
  // candidate flag each.
  const std::vector<Variant> variants = {
      {"line", {}, {}},
      {"without -probesize 32", {}, {}, "-probesize"},
      {"+ -analyzeduration 0", {"-analyzeduration", "0"}, {}},
      {"+ -fflags nobuffer", {"-fflags", "nobuffer"}, {}},
      {"+ -flags low_delay", {}, {"-flags", "low_delay"}},
      {"+ -flush_packets 1", {}, {"-flush_packets", "1"}},
  };

  std::map<std::string, std::vector<Row>> alone;
  std::vector<std::string> names;
  for (const auto& v : variants)
    names.push_back(v.name);
  for (int r = 0; r < runs; ++r) {
    for (const auto& v : variants) {
      if (auto row = encoderAlone(codec, s, cap, v)) alone[v.name].push_back(*row);
    }
  }
  for (const auto& n : names)
    alone[n];
  printTable(
      codec == media::VideoCodec::vp8 ? "VP8, the encoder alone" : "H.264, the encoder alone",
      names, alone,
      {"spawn", "x11grab open", "encoder open", "first byte", "first frame read", "reap"});

  std::map<std::string, std::vector<Row>> core;
  for (int r = 0; r < runs; ++r)
    core["core"].push_back(coreRestart(codec, s, cap));
  printTable("the core's restart, the product line", {"core"}, core,
             {"stop", "start hook", "first sample"});
  return 0;
}
