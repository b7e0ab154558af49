/*
 * Runs the VP8 and H.264 streaming loops, mostly with shell scripts acting as the encoder and once
 * with ffmpeg capturing an Xvfb display. The script's output passes through the loop into a
 * RecordingTrack, while Recorded keeps what onStart and onSample report, and the returned value
 * carries the picture size and the error. Scripts that end in a 30-second sleep return early only
 * if the loop stops them, which the 10-second limits check. The last test covers the bitrate
 * debounce with a clock set by hand.
 */
#include "video/stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "tests/input/xvfb_server.h"
#include "tests/video/media_fixtures.h"
#include "video/ivf.h"

namespace kelto::video {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// The screen track as the streaming loops see it: records every sample.
class RecordingTrack final : public media::SampleTrack {
 public:
  Status WriteSample(media::MediaSample sample) override {
    std::lock_guard lock(mu);
    // size() + 1 is the number of the sample being written. With failAt 2 the first is stored and
    // the second refused, and since a refused sample is not stored, later writes fail too.
    if (failAt != 0 && samples.size() + 1 == failAt) return makeError("track closed");
    samples.push_back(std::move(sample));
    return {};
  }
  // Guards samples during a write. The tests read samples without it, so they do so only after the
  // loop has returned or from inside onSample.
  std::mutex mu;
  std::vector<media::MediaSample> samples;
  std::size_t failAt = 0;  // 1-based sample number whose write fails; 0: none
};

struct Recorded {
  std::vector<std::pair<int, int>> starts;
  std::vector<std::size_t> sizes;
  // The callbacks hold this object's address, so it must stay in place and outlive the options it
  // returns.
  StreamOptions options() {
    return {.capture = {},
            .onStart = [this](int w, int h) { starts.emplace_back(w, h); },
            .onSample = [this](std::size_t n) { sizes.push_back(n); }};
  }
};

std::string writeFile(const TempDir& dir, const std::string& name,
                      const std::vector<std::uint8_t>& bytes) {
  const std::string p = dir.path() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is used.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return p;
}

// An encoder that runs the real ffmpeg on a test pattern instead of the screen.
std::string lavfiEncoder(const TempDir& dir, bool vp8, int w, int h, int frames) {
  const std::string src =
      "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=15";
  const std::string enc = vp8 ? "-c:v libvpx -deadline realtime -cpu-used 8 -f ivf"
                              : "-c:v libx264 -preset ultrafast -profile:v baseline -tune "
                                "zerolatency -bsf:v h264_metadata=aud=insert,dump_extra -f h264";
  // exec replaces the shell with ffmpeg, so a signal sent to the child reaches the encoder itself.
  // The final dash sends the video to standard output.
  return dir.script("enc", "exec ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i " + src +
                               " -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " + enc +
                               " -");
}

TEST(StreamLoops, FrameDuration) {
  // 1,000,000,000 / 15 = 66,666,666.67, cut to whole nanoseconds. Zero and negative rates give the
  // same result as 15.
  EXPECT_EQ(frameDuration(15), 66666666ns);
  EXPECT_EQ(frameDuration(0), 66666666ns);
  EXPECT_EQ(frameDuration(-3), 66666666ns);
  EXPECT_EQ(frameDuration(30), 33333333ns);
  EXPECT_EQ(frameDuration(60), 16666666ns);
}

TEST(StreamLoops, VP8FramesFlowIntoTheTrack) {
  TempDir dir;
  const std::string enc = lavfiEncoder(dir, true, 320, 240, 12);
  RecordingTrack track;
  Recorded rec;
  // Asks for 640x480 although the encoder produces 320x240. The size reported must be the one in
  // the stream's header.
  auto out = streamVP8FromFFmpeg(Context::root(), track, enc, 15, 640, 480, 1000, rec.options());
  EXPECT_EQ(out.width, 320);
  EXPECT_EQ(out.height, 240);
  ASSERT_FALSE(out.err.ok());
  // An encoder that ends by itself counts as an error even after 12 good frames and exit code 0.
  // Only the exit code suffix is left out.
  EXPECT_EQ(out.err.error().message, "ffmpeg encerrou sem gerar frames");
  EXPECT_EQ(rec.starts, (std::vector<std::pair<int, int>>{{320, 240}}));
  ASSERT_EQ(track.samples.size(), 12u);
  ASSERT_EQ(rec.sizes.size(), 12u);
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    EXPECT_EQ(track.samples[i].duration, 66666666ns);
    EXPECT_EQ(track.samples[i].data.size(), rec.sizes[i]);
  }
  EXPECT_EQ(track.samples[0].data.data()[0] & 1, 0);  // a keyframe first
}

TEST(StreamLoops, H264AccessUnitsFlowIntoTheTrack) {
  TempDir dir;
  const std::string enc = lavfiEncoder(dir, false, 320, 240, 12);
  RecordingTrack track;
  Recorded rec;
  // The script encodes at 15 frames per second but 30 is passed here. The sample durations follow
  // the argument: 1,000,000,000 / 30 = 33,333,333 ns.
  auto out = streamH264FromFFmpeg(Context::root(), track, enc, 30, 320, 240, 1000, rec.options());
  EXPECT_EQ(out.width, 320);
  EXPECT_EQ(out.height, 240);
  EXPECT_EQ(out.err.error().message, "ffmpeg encerrou sem gerar frames");
  EXPECT_EQ(rec.starts, (std::vector<std::pair<int, int>>{{320, 240}}));
  // The last unit has no delimiter after it, so this count also proves that the end of the output
  // releases it.
  ASSERT_EQ(track.samples.size(), 12u);
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    const auto& s = track.samples[i];
    EXPECT_EQ(s.duration, 33333333ns);
    EXPECT_EQ(s.data.size(), rec.sizes[i]);
    ASSERT_GE(s.data.size(), 5u);
    // Four bytes of start code, then NAL type 9, the access unit delimiter: each sample must begin
    // exactly at a unit boundary. The length check above keeps this read in range.
    EXPECT_EQ(std::vector<std::uint8_t>(s.data.data(), s.data.data() + 5),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 9}));
  }
}

TEST(StreamLoops, EndOfOutputTexts) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // The code appears only when it is not 0, with -1 for death by signal. Error text follows after
  // a colon with outer blanks trimmed, so ' warning ' becomes "warning", and without text the
  // colon is left out too.
  const Case cases[] = {
      {"exit 1, silent", "exit 1", "ffmpeg encerrou sem gerar frames (exit=1)"},
      {"killed by a signal after an error line", "echo 'device lost' >&2; kill -9 $$",
       "ffmpeg encerrou sem gerar frames (exit=-1): device lost"},
      {"clean exit with text", "echo ' warning ' >&2; exit 0",
       "ffmpeg encerrou sem gerar frames: warning"},
      {"clean exit, silent", "exit 0", "ffmpeg encerrou sem gerar frames"},
  };
  for (const Case& c : cases) {
    const std::string enc = dir.script("enc", c.body);
    RecordingTrack track;
    auto out = streamH264FromFFmpeg(Context::root(), track, enc, 15, 640, 360, 1000, {});
    ASSERT_FALSE(out.err.ok()) << c.name;
    EXPECT_EQ(out.err.error().message, c.want) << c.name;
    // H.264 reports the requested size even when the encoder wrote nothing, unlike VP8, which
    // takes its size from the file header.
    EXPECT_EQ(out.width, 640) << c.name;
    EXPECT_TRUE(track.samples.empty()) << c.name;
  }
}

TEST(StreamLoops, LaunchAndHeaderErrorsHaveNoSize) {
  TempDir dir;
  RecordingTrack track;
  const std::string silent = dir.script("enc1", "exit 3");
  // The encoder exits before writing a header, so this is reported as a failed launch and the size
  // stays 0.
  auto a = streamVP8FromFFmpeg(Context::root(), track, silent, 15, 640, 360, 1000, {});
  EXPECT_EQ(a.err.error().message, "falha ao iniciar captura (exit=3)");
  EXPECT_EQ(a.width, 0);

  // A first frame that passes the start-up check behind a header with a wrong signature.
  std::vector<std::uint8_t> bad(32 + 12 + 1, 0);
  bad[0] = 'R';
  // Low byte of the frame size: the frame announces one byte, which is the single payload byte at
  // the end of the buffer.
  bad[32] = 1;
  const std::string file = writeFile(dir, "bad.ivf", bad);
  const std::string enc = dir.script("enc2", "cat " + file);
  auto b = streamVP8FromFFmpeg(Context::root(), track, enc, 15, 640, 360, 1000, {});
  EXPECT_EQ(b.err.error().message, "ivf: invalid signature");
  EXPECT_EQ(b.width, 0);
  EXPECT_EQ(b.height, 0);
}

TEST(StreamLoops, CutFrameCarriesTheEncoderText) {
  const auto stream = testing::encodeTestStream(testing::Codec::VP8IVF, 160, 120, 3);
  ASSERT_FALSE(stream.empty());
  // The first frame's size field comes right after the 32-byte file header.
  const std::uint32_t first = le32(&stream[32]);
  TempDir dir;
  const std::string file = writeFile(dir, "s.ivf", stream);
  // File header, whole first frame, second frame header and 5 bytes of its data. With a first
  // frame of 1000 bytes that is 32 + 12 + 1000 + 12 + 5 = 1061. The second frame must be longer
  // than 5 bytes for the cut to fall inside it.
  const std::size_t cut = 32 + 12 + first + 12 + 5;
  const std::string enc =
      dir.script("enc", "head -c " + std::to_string(cut) + " " + file + "; echo boom >&2");
  RecordingTrack track;
  auto out = streamVP8FromFFmpeg(Context::root(), track, enc, 15, 160, 120, 100, {});
  // The reader's error comes first, then what the encoder wrote to its error stream.
  EXPECT_EQ(out.err.error().message, "unexpected EOF: boom");
  EXPECT_EQ(out.width, 160);
  EXPECT_EQ(track.samples.size(), 1u);
}

TEST(StreamLoops, MalformedFrameStopsARunningEncoder) {
  const auto stream = testing::encodeTestStream(testing::Codec::VP8IVF, 160, 120, 2);
  ASSERT_FALSE(stream.empty());
  // Keeps the file header and the complete first frame, so one sample is delivered before the bad
  // header is met.
  std::vector<std::uint8_t> bytes(stream.begin(), stream.begin() + 32 + 12 + le32(&stream[32]));
  bytes.resize(bytes.size() + 12, 0);  // then a frame header announcing 0 bytes
  TempDir dir;
  const std::string file = writeFile(dir, "s.ivf", bytes);
  // The error text is written before the video, so it is already there when the loop stops the
  // encoder. exec makes the sleep the process that gets stopped, leaving no child behind to hold
  // the pipe open.
  const std::string enc =
      dir.script("enc", "echo 'bad frame' >&2; cat " + file + "; exec sleep 30");
  RecordingTrack track;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = streamVP8FromFFmpeg(Context::root(), track, enc, 15, 160, 120, 100, {});
  EXPECT_EQ(out.err.error().message, "ivf: empty frame: bad frame");
  EXPECT_EQ(track.samples.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(StreamLoops, CancellationStopsWithoutError) {
  const auto stream = testing::encodeTestStream(testing::Codec::H264AnnexB, 160, 120, 3);
  ASSERT_FALSE(stream.empty());
  TempDir dir;
  const std::string file = writeFile(dir, "s.h264", stream);
  const std::string enc = dir.script("enc", "cat " + file + "; exec sleep 30");
  Context ctx = Context::root();
  RecordingTrack track;
  const auto t0 = std::chrono::steady_clock::now();
  StreamOptions opts{.capture = {}, .onStart = nullptr, .onSample = [&](std::size_t) {
                       // The last unit is held until the next delimiter: stop after the rest.
                       if (track.samples.size() == 2) ctx.cancel();
                     }};
  auto out = streamH264FromFFmpeg(ctx, track, enc, 15, 160, 120, 100, opts);
  // A cancel by the caller is a normal end, so the stopped encoder is not reported as an error.
  // The message on the right is evaluated only if the check fails.
  EXPECT_TRUE(out.err.ok()) << out.err.error().message;
  EXPECT_EQ(track.samples.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(StreamLoops, TrackWriteFailureStopsTheEncoder) {
  const auto stream = testing::encodeTestStream(testing::Codec::VP8IVF, 160, 120, 4);
  ASSERT_FALSE(stream.empty());
  TempDir dir;
  const std::string file = writeFile(dir, "s.ivf", stream);
  // The encoder keeps running after its output: only stopping it lets the loop return.
  const std::string enc = dir.script("enc", "cat " + file + "; exec sleep 30");
  RecordingTrack track;
  // Refuses the second of four frames, so exactly one sample is stored and the size is already
  // known when the loop ends.
  track.failAt = 2;
  const auto t0 = std::chrono::steady_clock::now();
  auto out = streamVP8FromFFmpeg(Context::root(), track, enc, 15, 160, 120, 100, {});
  EXPECT_EQ(out.err.error().message, "track closed");
  EXPECT_EQ(out.width, 160);
  EXPECT_EQ(track.samples.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(StreamLoops, CapturesARealXDisplay) {
  const auto display = input::testing::XvfbServer::start(1280, 720);
  ASSERT_TRUE(display) << "Xvfb did not start";
  // DISPLAY applies to the whole process, so it is put back at the end. The checks inside the loop
  // are EXPECT, not ASSERT, so a failed one still reaches that restore.
  const std::string oldDisplay = getEnv("DISPLAY");
  setEnv("DISPLAY", display->name());
  struct Case {
    bool vp8;
    int width;
    int height;
  };
  // VP8 keeps the aspect ratio without borders (1280x720 into 640x480 gives 640x360); H.264
  // pads to the size asked for.
  for (const Case c : {Case{true, 640, 360}, Case{false, 640, 480}}) {
    // Each pass needs a new context, because the one before it ends cancelled.
    Context ctx = Context::root();
    RecordingTrack track;
    Recorded rec;
    StreamOptions opts = rec.options();
    opts.capture = {.MonitorIndex = 0, .OffsetX = 0, .OffsetY = 0, .Width = 1280, .Height = 720};
    // Replaces the callback from rec.options() with one that also counts. A screen capture has no
    // end of its own, so cancelling at the fifth sample is what lets the loop return, and no sixth
    // may be written after that.
    opts.onSample = [&](std::size_t n) {
      rec.sizes.push_back(n);
      if (rec.sizes.size() == 5) ctx.cancel();
    };
    auto out = c.vp8 ? streamVP8FromFFmpeg(ctx, track, "ffmpeg", 15, 640, 480, 1000, opts)
                     : streamH264FromFFmpeg(ctx, track, "ffmpeg", 15, 640, 480, 1000, opts);
    EXPECT_TRUE(out.err.ok()) << out.err.error().message;
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    EXPECT_EQ(rec.starts, (std::vector<std::pair<int, int>>{{c.width, c.height}}));
    EXPECT_EQ(track.samples.size(), 5u);
  }
  setEnv("DISPLAY", oldDisplay);
}

TEST(FFmpegFeedbackSink, SetBitrateDebounce) {
  constexpr std::int64_t kStart = 1'700'000'000'000'000'000;
  // The clock passed to fb reads this variable by reference, so assigning to it moves time
  // forward. Values are in nanoseconds.
  std::int64_t now = kStart;
  ffmpegFeedback fb(4000, [&] { return now; });
  // Before any start (lastApplied 0) every change is accepted.
  EXPECT_TRUE(fb.SetBitrate(5000).ok());
  EXPECT_EQ(fb.target.load(), 5000);

  fb.lastApplied = kStart;
  // One second after the last start, raising 5000 to 6000 is refused and the target must stay as
  // it was.
  now = kStart + 1'000'000'000;
  auto up = fb.SetBitrate(6000);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message, "encoder_restart_debounce");
  EXPECT_EQ(fb.target.load(), 5000);
  EXPECT_TRUE(fb.SetBitrate(3000).ok());  // lowering is always accepted
  EXPECT_EQ(fb.target.load(), 3000);
  // Two seconds after the start the same raise is accepted. The decrease in between must not have
  // restarted the wait, or only one second would count here and the raise would be refused again.
  now = kStart + 2'000'000'000;
  EXPECT_TRUE(fb.SetBitrate(6000).ok());
  EXPECT_EQ(fb.target.load(), 6000);

  // The accepted bitrate changes above must not have asked for a keyframe. Only ForceKeyframe sets
  // this flag.
  EXPECT_FALSE(fb.keyframe.load());
  EXPECT_TRUE(fb.ForceKeyframe().ok());
  EXPECT_TRUE(fb.keyframe.load());
}

}  // namespace
}  // namespace kelto::video
