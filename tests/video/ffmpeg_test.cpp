#include "video/ffmpeg.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "tests/video/media_fixtures.h"

namespace kelto::video {
namespace {

using Args = std::vector<std::string>;
using testing::TempDir;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    setEnv(name, value);
  }
  ~ScopedEnv() {
    if (old_) {
      setEnv(name_, *old_);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FFmpegArgs, MacOSVP8LineArgumentByArgument) {
  const Args args = desktopVP8Args(CapturePlatform::MacOS, encodeSettings(15, 1920, 1080, 8000),
                                   {.Source = "Capture screen 1"}, {});
  const Args want = {"-hide_banner",
                     "-loglevel",
                     "warning",
                     "-f",
                     "avfoundation",
                     "-capture_cursor",
                     "1",
                     "-framerate",
                     "15",
                     "-i",
                     "Capture screen 1:none",
                     "-vf",
                     "fps=15,scale=1920:1080:force_original_aspect_ratio=decrease,format=yuv420p",
                     "-an",
                     "-c:v",
                     "libvpx",
                     "-deadline",
                     "realtime",
                     "-cpu-used",
                     "8",
                     "-lag-in-frames",
                     "0",
                     "-auto-alt-ref",
                     "0",
                     "-error-resilient",
                     "1",
                     "-threads",
                     "4",
                     "-b:v",
                     "8000k",
                     "-g",
                     "15",
                     "-f",
                     "ivf",
                     "-"};
  ASSERT_EQ(args.size(), 35u);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(args[i], want[i]) << "argument " << i + 1;
}

TEST(FFmpegArgs, MacOSH264LineWithDefaults) {
  // Zero and negative values take the defaults: 15 fps, 1920 x 1080, 2500 kbps.
  const Args args = desktopH264Args(CapturePlatform::MacOS, encodeSettings(0, -1, 0, -5),
                                    {.Source = "Capture screen 0"}, {});
  const Args want = {"-hide_banner",
                     "-loglevel",
                     "warning",
                     "-f",
                     "avfoundation",
                     "-capture_cursor",
                     "1",
                     "-framerate",
                     "15",
                     "-i",
                     "Capture screen 0:none",
                     "-vf",
                     "fps=15,scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:"
                     "(ow-iw)/2:(oh-ih)/2,format=nv12",
                     "-an",
                     "-c:v",
                     "h264_videotoolbox",
                     "-profile:v",
                     "baseline",
                     "-g",
                     "15",
                     "-bf",
                     "0",
                     "-b:v",
                     "2500k",
                     "-maxrate",
                     "2500k",
                     "-bufsize",
                     "5000k",
                     "-bsf:v",
                     "h264_metadata=aud=insert,dump_extra",
                     "-f",
                     "h264",
                     "-"};
  ASSERT_EQ(args.size(), 33u);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(args[i], want[i]) << "argument " << i + 1;
}

TEST(FFmpegArgs, MacOSInputDevice) {
  struct Case {
    std::string source;
    std::string envDevice;
    std::string want;
  };
  const Case cases[] = {
      {"Capture screen 1", "2", "Capture screen 1:none"},
      {"", "2", "2"},
      {"", "", "1"},
  };
  for (const Case& c : cases) {
    const CaptureEnvironment env{c.envDevice, ""};
    const DesktopCapture cap{.Source = c.source};
    const auto s = encodeSettings(30, 1280, 720, 4000);
    EXPECT_EQ(desktopVP8Args(CapturePlatform::MacOS, s, cap, env)[10], c.want);
    EXPECT_EQ(desktopH264Args(CapturePlatform::MacOS, s, cap, env)[10], c.want);
  }
}

TEST(FFmpegArgs, LinuxLines) {
  const DesktopCapture cap{.OffsetX = 1280, .OffsetY = 0, .Width = 1920, .Height = 1080};
  const CaptureEnvironment env{"", ":7"};
  const auto s = encodeSettings(30, 1280, 720, 4000);
  const Args vp8 = desktopVP8Args(CapturePlatform::Linux, s, cap, env);
  // The input with the smallest probe (x11grab states the format; the default probe holds the
  // first frames back).
  const Args vp8Head = {"-hide_banner", "-loglevel",  "warning",    "-f", "x11grab",
                        "-draw_mouse",  "1",          "-framerate", "30", "-video_size",
                        "1920x1080",    "-probesize", "32",         "-i", ":7+1280,0"};
  ASSERT_EQ(vp8.size(), 35u + 4u);
  EXPECT_EQ(Args(vp8.begin(), vp8.begin() + 15), vp8Head);
  // Everything after the input is the macOS line but the filter, which has no "fps" filter:
  // x11grab grabs at the rate already.
  EXPECT_EQ(vp8[16], "scale=1280:720:force_original_aspect_ratio=decrease,format=yuv420p");
  Args macVP8 = desktopVP8Args(CapturePlatform::MacOS, s, cap, env);
  EXPECT_EQ(macVP8[12], "fps=30," + vp8[16]);
  macVP8[12] = vp8[16];
  EXPECT_EQ(Args(vp8.begin() + 15, vp8.end()), Args(macVP8.begin() + 11, macVP8.end()));
  // The macOS input stays as it was, without a probe size.
  EXPECT_EQ(std::find(macVP8.begin(), macVP8.end(), "-probesize"), macVP8.end());

  const Args h264 = desktopH264Args(CapturePlatform::Linux, s, cap, env);
  const Args h264Tail = {"-vf",
                         "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:"
                         "(ow-iw)/2:(oh-ih)/2,format=yuv420p",
                         "-an",
                         "-c:v",
                         "libx264",
                         "-profile:v",
                         "baseline",
                         "-tune",
                         "zerolatency",
                         "-preset",
                         "veryfast",
                         "-sc_threshold",
                         "0",
                         "-g",
                         "30",
                         "-bf",
                         "0",
                         "-b:v",
                         "4000k",
                         "-maxrate",
                         "4000k",
                         "-bufsize",
                         "8000k",
                         "-bsf:v",
                         "h264_metadata=aud=insert,dump_extra",
                         "-f",
                         "h264",
                         "-"};
  EXPECT_EQ(Args(h264.begin(), h264.begin() + 15), vp8Head);
  EXPECT_EQ(Args(h264.begin() + 15, h264.end()), h264Tail);
  const Args macH264 = desktopH264Args(CapturePlatform::MacOS, s, cap, env);
  EXPECT_EQ(std::find(macH264.begin(), macH264.end(), "-probesize"), macH264.end());

  // Without a size the whole display is captured; without DISPLAY the first one.
  const Args whole = desktopVP8Args(CapturePlatform::Linux, s, {}, {});
  EXPECT_EQ(Args(whole.begin() + 9, whole.begin() + 14),
            (Args{"-probesize", "32", "-i", ":0+0,0", "-vf"}));
}

TEST(FFmpegArgs, VP8ThreadsLeaveAProcessorFreeOnLinuxOnly) {
  // {processors, Linux threads}: 4 as on every machine of five processors or more; never more
  // threads than processors less one; unknown (0) keeps 4. macOS asks for 4 whatever the count.
  const std::pair<int, int> cases[] = {{0, 4}, {-1, 4}, {1, 1}, {2, 1}, {3, 2},
                                       {4, 3}, {5, 4},  {8, 4}, {64, 4}};
  const auto s = encodeSettings(30, 1280, 720, 4000);
  const auto threadsOf = [&](CapturePlatform platform, const CaptureEnvironment& env) {
    const Args args = desktopVP8Args(platform, s, {}, env);
    const auto at = std::find(args.begin(), args.end(), "-threads");
    return at == args.end() || at + 1 == args.end() ? std::string("missing") : *(at + 1);
  };
  for (const auto& [processors, threads] : cases) {
    const CaptureEnvironment env{"", "", processors};
    EXPECT_EQ(threadsOf(CapturePlatform::Linux, env), std::to_string(threads))
        << processors << " processors";
    EXPECT_EQ(threadsOf(CapturePlatform::MacOS, env), "4") << processors << " processors";
  }
  EXPECT_GE(usableProcessorCount(), 1);
}

TEST(FFmpegResolve, FileExists) {
  TempDir dir;
  const std::string file = dir.script("f", "true");
  std::filesystem::create_symlink(file, dir.path() + "/link");
  std::filesystem::create_symlink(dir.path() + "/none", dir.path() + "/dangling");
  EXPECT_TRUE(fileExists(file));
  EXPECT_TRUE(fileExists("  " + file + "\n"));
  EXPECT_TRUE(fileExists(dir.path() + "/link"));
  EXPECT_FALSE(fileExists(dir.path() + "/dangling"));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir.path() + "/none"));
  EXPECT_FALSE(fileExists(""));
}

TEST(FFmpegResolve, Order) {
  TempDir bin;   // the search path
  TempDir app;   // the folder of the running executable
  TempDir bare;  // an executable folder holding nothing
  bin.script("ffmpeg", "true");
  bin.script("my-encoder", "true");
  ScopedEnv path("PATH", bin.path());
  const std::string exe = app.path() + "/kelto-desk-core";

  // A configured name found on the search path is passed on unchanged, even with an encoder
  // beside the executable.
  app.script("ffmpeg", "true");
  EXPECT_EQ(resolveFFmpegFrom("my-encoder", exe)->Path, "my-encoder");
  // A configured file is passed on unchanged.
  const std::string own = bare.script("enc", "true");
  EXPECT_EQ(resolveFFmpegFrom(own, exe)->Path, own);
  // Not found: the encoder beside the executable.
  EXPECT_EQ(resolveFFmpegFrom("missing-encoder", exe)->Path, app.path() + "/ffmpeg");
  EXPECT_EQ(resolveFFmpegFrom("", exe)->Path, app.path() + "/ffmpeg");

  // "tarvo-vcodec" when there is no "ffmpeg" file; a folder named ffmpeg is skipped.
  std::filesystem::remove(app.path() + "/ffmpeg");
  std::filesystem::create_directory(app.path() + "/ffmpeg");
  app.script("ffmpeg.bin", "true");
  app.script("tarvo-vcodec", "true");
  EXPECT_EQ(resolveFFmpegFrom("", exe)->Path, app.path() + "/tarvo-vcodec");
  std::filesystem::remove(app.path() + "/tarvo-vcodec");
  EXPECT_EQ(resolveFFmpegFrom("", exe)->Path, app.path() + "/ffmpeg.bin");

  // Nothing beside the executable: "ffmpeg" on the search path, as a full path.
  EXPECT_EQ(resolveFFmpegFrom("", bare.path() + "/x")->Path, bin.path() + "/ffmpeg");
  std::filesystem::remove(bin.path() + "/ffmpeg");
  auto none = resolveFFmpegFrom("", bare.path() + "/x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message,
            "ffmpeg não encontrado. Instale no sistema (PATH) e tente novamente");
}

TEST(FFmpegLimitedWriter, KeepsTheFirstBytesAndReportsAllWritten) {
  std::string out;
  limitedWriter w(out, 5);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(w.Write(abc), 3u);
  EXPECT_EQ(w.Write(abc), 3u);
  EXPECT_EQ(w.Write(abc), 3u);
  EXPECT_EQ(out, "abcab");
}

// An IVF file header followed by a frame header announcing `size` bytes, as printf escapes.
std::string ivfPrefixPrintf(std::uint32_t size) {
  std::string s =
      "DKIF\\000\\000\\040\\000VP80\\200\\002\\340\\001\\036\\000\\000\\000"
      "\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000";
  char buf[8];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "\\%03o", (size >> (8 * i)) & 0xff);
    s += buf;
  }
  s += "\\000\\000\\000\\000\\000\\000\\000\\000";
  return s;
}

TEST(FFmpegLaunch, VP8StartupCheckFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exit with a line", "echo '  no screen device  ' >&2; exit 1",
       "falha ao iniciar captura (exit=1): no screen device"},
      {"exit without text", "exit 2", "falha ao iniciar captura (exit=2)"},
      {"clean exit without output", "exit 0", "falha ao iniciar captura"},
      {"cut first frame", "printf '" + ivfPrefixPrintf(100) + "abc'; exit 0",
       "falha ao iniciar captura"},
      // Still running after a malformed first frame: stopped, not waited for.
      {"empty first frame", "printf '" + ivfPrefixPrintf(0) + "'; exec sleep 30",
       "falha ao iniciar captura (exit=-1)"},
      {"first frame above 16 MiB", "printf '" + ivfPrefixPrintf(16777217) + "'; exec sleep 30",
       "falha ao iniciar captura (exit=-1)"},
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    const std::string enc = dir.script("enc", c.body);
    auto h = StartDesktopVP8IVFWithCapture(Context::root(), enc, 15, 640, 480, 1000, {});
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().message, c.want) << c.name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(FFmpegLaunch, ArgumentsNullStdinAndWaitOnce) {
  TempDir dir;
  ScopedEnv display("DISPLAY", ":42");
  const std::string log = dir.path() + "/args";
  // Reading standard input must end at once: it is the null device.
  const std::string enc =
      dir.script("enc", "for a in \"$@\"; do echo \"$a\" >> " + log + "; done; read x; exit 5");
  auto h = StartDesktopH264AnnexBWithCapture(Context::root(), "  " + enc + " ", 30, 640, 360, 900,
                                             {.OffsetX = 10, .OffsetY = 20});
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(*(*h)->Wait(), 5);
  EXPECT_EQ(*(*h)->Wait(), 5);
  EXPECT_TRUE((*h)->Close().ok());
  std::ifstream in(log);
  Args got;
  for (std::string line; std::getline(in, line);)
    got.push_back(line);
  EXPECT_EQ(got, desktopH264Args(CapturePlatform::Linux, encodeSettings(30, 640, 360, 900),
                                 {.OffsetX = 10, .OffsetY = 20}, {"", ":42"}));
}

TEST(FFmpegLaunch, VP8ThreadsFollowTheProcessorsThisThreadMayUse) {
  // Confined to two processors (the mask of this thread, which the encoder inherits), the
  // launched line asks for one thread.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "fewer than two processors";
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  struct Restore {
    cpu_set_t mask;
    ~Restore() { ::sched_setaffinity(0, sizeof mask, &mask); }
  } restore{saved};

  TempDir dir;
  const std::string log = dir.path() + "/args";
  // The start-up check fails (no stream), but the arguments are recorded first.
  const std::string enc =
      dir.script("enc", "for a in \"$@\"; do echo \"$a\" >> " + log + "; done; exit 1");
  auto h = StartDesktopVP8IVFWithCapture(Context::root(), enc, 15, 640, 480, 1000, {});
  ASSERT_FALSE(h.ok());
  std::ifstream in(log);
  Args got;
  for (std::string line; std::getline(in, line);)
    got.push_back(line);
  const auto at = std::find(got.begin(), got.end(), "-threads");
  ASSERT_NE(at, got.end());
  ASSERT_NE(at + 1, got.end());
  EXPECT_EQ(*(at + 1), "1");
}

TEST(FFmpegLaunch, TheEncoderGetsNoSecrets) {
  TempDir dir;
  ScopedEnv client("TARVO_CLIENT_TOKEN", "client-token-secret");
  ScopedEnv brand("TARVO_BRAND_TOKEN", "brand-token-secret");
  ScopedEnv proxy("HTTPS_PROXY", "http://user:secret@127.0.0.1:9");
  ScopedEnv lower("https_proxy", "http://user:secret@127.0.0.1:9");
  ScopedEnv kept("KELTO_TEST_KEPT", "kept");
  const std::string log = dir.path() + "/env";
  const std::string enc = dir.script("enc", "env > " + log);
  auto h = StartDesktopH264AnnexBWithCapture(Context::root(), enc, 15, 64, 64, 100, {});
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(*(*h)->Wait(), 0);
  EXPECT_TRUE((*h)->Close().ok());
  std::ifstream in(log);
  Args env;
  for (std::string line; std::getline(in, line);)
    env.push_back(line);
  EXPECT_NE(std::find(env.begin(), env.end(), "KELTO_TEST_KEPT=kept"), env.end());
  for (const auto& entry : env)
    EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
}

TEST(FFmpegLaunch, StderrIsBoundedAndKeepsDraining) {
  TempDir dir;
  // 200 KiB of standard error before the output: a blocked pipe would hang the encoder.
  const std::string enc = dir.script(
      "enc", "head -c 204800 /dev/zero | tr '\\0' e >&2; printf '\\000\\000\\001\\011'; exit 0");
  auto h = StartDesktopH264AnnexBWithCapture(Context::root(), enc, 15, 64, 64, 100, {});
  ASSERT_TRUE(h.ok()) << h.error().message;
  std::uint8_t buf[16];
  auto n = (*h)->stdoutReader().read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*(*h)->Wait(), 0);
  const std::string text = (*h)->StderrText();
  EXPECT_EQ(text.size(), 65536u);
  EXPECT_EQ(text.find_first_not_of('e'), std::string::npos);
  EXPECT_TRUE((*h)->Close().ok());
}

TEST(FFmpegLaunch, CancellationKills) {
  TempDir dir;
  const std::string enc = dir.script("enc", "exec sleep 30");
  Context ctx = Context::root();
  auto h = StartDesktopH264AnnexBWithCapture(ctx, enc, 15, 64, 64, 100, {});
  ASSERT_TRUE(h.ok());
  ctx.cancel();
  std::uint8_t buf[16];
  EXPECT_EQ((*h)->stdoutReader().read(buf).error(), kEOF);
  EXPECT_EQ(*(*h)->Wait(), -1);
}

TEST(FFmpegLaunch, HandleWithoutProcess) {
  FFmpegRaw h;
  EXPECT_EQ(*h.Wait(), 0);
  EXPECT_TRUE(h.Close().ok());
  EXPECT_EQ(h.StderrText(), "");
}

TEST(FFmpegLaunch, MissingEncoder) {
  ScopedEnv path("PATH", "/nonexistent");
  auto h = StartDesktopVP8IVFWithCapture(Context::root(), "kelto-missing", 15, 64, 64, 100, {});
  ASSERT_FALSE(h.ok());
  // Beside this test binary there is no encoder either.
  EXPECT_EQ(h.error().message,
            "ffmpeg não encontrado. Instale no sistema (PATH) e tente novamente");
}

TEST(FFmpegLaunch, VP8PrefixIsReplayed) {
  const auto stream = testing::encodeTestStream(testing::Codec::VP8IVF, 160, 120, 5);
  ASSERT_FALSE(stream.empty());
  TempDir dir;
  const std::string file = dir.path() + "/s.ivf";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  const std::string enc = dir.script("enc", "cat " + file);
  auto h = StartDesktopVP8IVFWithCapture(Context::root(), enc, 15, 160, 120, 100, {});
  ASSERT_TRUE(h.ok()) << h.error().message;
  std::vector<std::uint8_t> got(stream.size());
  ASSERT_TRUE(readFull((*h)->stdoutReader(), got).ok());
  EXPECT_EQ(got, stream);
  std::uint8_t one[1];
  EXPECT_EQ((*h)->stdoutReader().read(one).error(), kEOF);
  EXPECT_TRUE((*h)->Close().ok());
  EXPECT_EQ(*(*h)->Wait(), 0);
}

}  // namespace
}  // namespace kelto::video
