#include "video/ffmpeg.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/env.h"
#include "base/utf8.h"
#include "video/ivf.h"

namespace kelto::video {
namespace {

const char kNotFound[] = "ffmpeg não encontrado. Instale no sistema (PATH) e tente novamente";

std::string str(int v) {
  return std::to_string(v);
}

// The capture's own source comes first, then the environment's device, then device 1. The ":none"
// suffix selects no audio device in avfoundation's video:audio syntax.
std::string inputDevice(const DesktopCapture& capture, const CaptureEnvironment& env) {
  if (!capture.Source.empty()) return capture.Source + ":none";
  if (!env.avfScreenDevice.empty()) return env.avfScreenDevice;
  return "1";
}

// The capture input of the command line, from "-f" to the input itself.
std::vector<std::string> captureInput(CapturePlatform platform, const EncodeSettings& s,
                                      const DesktopCapture& capture,
                                      const CaptureEnvironment& env) {
  if (platform == CapturePlatform::MacOS) {
    return {"-f",       "avfoundation", "-capture_cursor",        "1", "-framerate",
            str(s.fps), "-i",           inputDevice(capture, env)};
  }
  std::vector<std::string> in = {"-f", "x11grab", "-draw_mouse", "1", "-framerate", str(s.fps)};
  if (capture.Width > 0 && capture.Height > 0) {
    in.push_back("-video_size");
    in.push_back(str(capture.Width) + "x" + str(capture.Height));
  }
  // The smallest probe: x11grab states the stream's format itself, and the probe would hold
  // the first frames read at its default (5 MB, two frames of 1280x720) before any is encoded.
  in.push_back("-probesize");
  in.push_back("32");
  const std::string display = env.display.empty() ? ":0" : env.display;
  in.push_back("-i");
  in.push_back(display + "+" + str(capture.OffsetX) + "," + str(capture.OffsetY));
  return in;
}

// The filter's head: on macOS the "fps" filter, which gives the encoder a steady rate from
// AVFoundation's frames. x11grab already grabs at "-framerate", and the filter would only hold
// each frame back until the next one arrives, one frame interval of delay.
std::string rateFilter(CapturePlatform platform, const EncodeSettings& s) {
  return platform == CapturePlatform::MacOS ? "fps=" + str(s.fps) + "," : std::string();
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The process's own error text is preferred, then a nonzero exit code; code 0 without text gives
// the bare message.
std::string startFailure(int code, const std::string& text) {
  if (!text.empty()) return "falha ao iniciar captura (exit=" + str(code) + "): " + text;
  if (code != 0) return "falha ao iniciar captura (exit=" + str(code) + ")";
  return "falha ao iniciar captura";
}

}  // namespace

bool fileExists(std::string_view path) {
  const std::string p = utf8::trimmed(path);
  if (p.empty()) return false;
  struct stat st {};
  // stat follows symbolic links, and anything but a directory counts. Execute permission is not
  // checked, so a match can still fail to start.
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<FFmpegResolver> ResolveFFmpeg(const Context& /*ctx*/, std::string_view configured) {
  auto self = executablePath();
  // If the program's own path is unknown, an empty string makes the search skip the directory
  // beside it.
  return resolveFFmpegFrom(configured, self.ok() ? *self : std::string());
}

// Tries the configured value as a command or a file, then known names beside the running
// executable, then ffmpeg on the PATH. A configured value that matches nothing raises no error by
// itself; the search just goes on.
Result<FFmpegResolver> resolveFFmpegFrom(std::string_view configured,
                                         const std::string& executable) {
  const std::string value(configured);
  if (!value.empty() && (lookPath(value).ok() || fileExists(value))) {
    return FFmpegResolver{value, nullptr};
  }
  if (!utf8::trimSpace(executable).empty()) {
    const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
    for (const char* name : {"ffmpeg", "tarvo-vcodec", "ffmpeg.bin"}) {
      const std::string candidate = (dir / name).string();
      if (fileExists(candidate)) return FFmpegResolver{candidate, nullptr};
    }
  }
  if (auto found = lookPath("ffmpeg"); found.ok()) return FFmpegResolver{*found, nullptr};
  return makeError(kNotFound);
}

// Keeps the first n_ bytes and drops the rest, yet reports all of them as written, so the caller
// sees no short write: with 10 left, a 16-byte write stores 10 and returns 16.
std::size_t limitedWriter::Write(std::span<const std::uint8_t> p) {
  if (n_ > 0) {
    if (static_cast<std::int64_t>(p.size()) > n_) {
      w_.append(reinterpret_cast<const char*>(p.data()), static_cast<std::size_t>(n_));
      n_ = 0;
    } else {
      w_.append(reinterpret_cast<const char*>(p.data()), p.size());
      n_ -= static_cast<std::int64_t>(p.size());
    }
  }
  return p.size();
}

// Each value that is zero or negative gets its own default, so a caller may set just some of them.
EncodeSettings encodeSettings(int fps, int width, int height, int kbps) {
  return {fps > 0 ? fps : 15, width > 0 ? width : 1920, height > 0 ? height : 1080,
          kbps > 0 ? kbps : 2500};
}

int vp8EncoderThreads(CapturePlatform platform, int processors) {
  constexpr int kThreads = 4;
  if (platform == CapturePlatform::MacOS || processors <= 0) return kThreads;
  return std::clamp(processors - 1, 1, kThreads);
}

CaptureEnvironment CaptureEnvironment::fromProcess() {
  return {utf8::trimmed(getEnv("TARVO_AVF_SCREEN_DEVICE")), utf8::trimmed(getEnv("DISPLAY")),
          usableProcessorCount()};
}

std::vector<std::string> desktopVP8Args(CapturePlatform platform, const EncodeSettings& s,
                                        const DesktopCapture& capture,
                                        const CaptureEnvironment& env) {
  const std::string fps = str(s.fps);
  return concat({{"-hide_banner", "-loglevel", "warning"},
                 captureInput(platform, s, capture, env),
                 {"-vf",
                  rateFilter(platform, s) + "scale=" + str(s.width) + ":" + str(s.height) +
                      ":force_original_aspect_ratio=decrease,format=yuv420p",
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
                  str(vp8EncoderThreads(platform, env.processors)),
                  "-b:v",
                  str(s.kbps) + "k",
                  "-g",
                  fps,
                  "-f",
                  "ivf",
                  "-"}});
}

std::vector<std::string> desktopH264Args(CapturePlatform platform, const EncodeSettings& s,
                                         const DesktopCapture& capture,
                                         const CaptureEnvironment& env) {
  const std::string fps = str(s.fps);
  const std::string w = str(s.width);
  const std::string h = str(s.height);
  const bool mac = platform == CapturePlatform::MacOS;
  const std::string filter = rateFilter(platform, s) + "scale=" + w + ":" + h +
                             ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                             ":(ow-iw)/2:(oh-ih)/2" + (mac ? ",format=nv12" : ",format=yuv420p");
  const std::vector<std::string> encoder =
      mac ? std::vector<std::string>{"-c:v", "h264_videotoolbox", "-profile:v", "baseline"}
          : std::vector<std::string>{
                "-c:v",        "libx264", "-profile:v", "baseline",      "-tune",
                "zerolatency", "-preset", "veryfast",   "-sc_threshold", "0"};
  return concat({{"-hide_banner", "-loglevel", "warning"},
                 captureInput(platform, s, capture, env),
                 {"-vf", filter, "-an"},
                 encoder,
                 {"-g", fps, "-bf", "0", "-b:v", str(s.kbps) + "k", "-maxrate", str(s.kbps) + "k",
                  "-bufsize", str(2 * s.kbps) + "k", "-bsf:v",
                  "h264_metadata=aud=insert,dump_extra", "-f", "h264", "-"}});
}

FFmpegProcess::~FFmpegProcess() = default;

Result<int> FFmpegProcess::Wait() {
  // A handle whose process was never started reports exit code 0.
  if (cmd_.pid() <= 0) return 0;
  auto st = cmd_.wait();
  if (!st.ok()) return st.error();
  return st->code;
}

Status FFmpegProcess::Close() {
  // Sends no stop signal itself: an encoder that is still running must end, be cancelled or be
  // killed before this returns.
  auto waited = Wait();
  if (!closed_) {
    closed_ = true;
    if (cleanup_) cleanup_();
    // Order matters: stdout_ points into one of the readers, prefix_ refers to stdoutRC_, and
    // stdoutRC_ uses the descriptor closed last. The closed_ flag makes a second Close() skip all
    // this.
    stdout_ = nullptr;
    prefix_.reset();
    stdoutRC_.reset();
    cmd_.closeStdout();
  }
  if (!waited.ok()) return waited.error();
  return {};
}

std::string FFmpegProcess::StderrText() const {
  // The stderr callback appends under the same mutex, so the text can be read while the encoder is
  // still running.
  std::lock_guard lock(stderrBuf_->mu);
  return utf8::trimmed(stderrBuf_->bytes);
}

// Starts ffmpeg and returns a handle of type T. With checkIVF it blocks until the first frame is
// complete or the start has failed; otherwise it returns once the process is started, and an early
// exit shows up as the end of the output.
template <class T>
Result<std::unique_ptr<T>> FFmpegProcess::launch(const Context& ctx, std::string_view ffmpegPath,
                                                 bool checkIVF, std::vector<std::string> args) {
  auto resolved = ResolveFFmpeg(ctx, utf8::trimSpace(ffmpegPath));
  if (!resolved.ok()) return resolved.error();
  FFmpegResolver resolver = std::move(*resolved);

  auto handle = std::make_unique<T>();
  FFmpegProcess& h = *handle;
  // The callback shares ownership of the buffer, so it never writes into freed memory even if it
  // outlives the handle.
  std::shared_ptr<StderrBuffer> sink = h.stderrBuf_;
  auto proc = Process::start(ctx, {.program = resolver.Path,
                                   .args = std::move(args),
                                   // The encoder needs no brand token or proxy credentials.
                                   .env = childEnvironment(),
                                   .in = ProcessOptions::Stdin::Null,
                                   .out = ProcessOptions::Stdout::Pipe,
                                   .err = ProcessOptions::Stderr::Collect,
                                   .onStderr = [sink](std::span<const std::uint8_t> b) {
                                     std::lock_guard lock(sink->mu);
                                     sink->writer.Write(b);
                                   }});
  // Until the handle takes over the resolver through cleanup_, this path has to close it.
  if (!proc.ok()) {
    resolver.Close();
    return proc.error();
  }
  h.cmd_ = std::move(*proc);
  h.cleanup_ = [resolver = std::move(resolver)]() mutable { resolver.Close(); };
  h.stdoutRC_ = std::make_unique<FdReader>(h.cmd_.stdoutFd());
  h.stdout_ = h.stdoutRC_.get();
  if (!checkIVF) return handle;

  // The start-up check: the file header and one whole first frame must arrive.
  std::vector<std::uint8_t> prefix(kIVFFileHeaderSize + kIVFFrameHeaderSize);
  Status st = readFull(*h.stdoutRC_, prefix);
  bool malformed = false;
  if (st.ok()) {
    const std::uint32_t size = le32(&prefix[kIVFFileHeaderSize]);
    // The size comes from the stream, so it is checked before it decides an allocation.
    if (size < 1 || size > kIVFMaxFrameSize) {
      st = makeError("ivf: frame size inválido");
      malformed = true;
    } else {
      // IVF headers take 32 and 12 bytes, so a first frame of 1000 bytes grows the prefix from 44
      // to 1044, and the second read fills it from offset 44. If the output ends right at that
      // offset, readFull() gives kEOF although the frame is cut, which is why both end errors are
      // treated alike below.
      prefix.resize(prefix.size() + size);
      st = readFull(*h.stdoutRC_, std::span(prefix).subspan(prefix.size() - size));
    }
  }
  if (!st.ok()) {
    // An encoder that wrote a malformed frame may still be running, or one whose pipe failed:
    // stop it rather than wait for a cancellation that may never come. One that closed its
    // output is ending by itself and keeps its own exit code.
    if (malformed || !(st.error() == kEOF || st.error() == kUnexpectedEOF)) h.Kill();
    // The exit code and the error text are copied out before the handle is closed and destroyed. A
    // failed wait counts as code 0.
    auto code = h.Wait();
    const std::string text = h.StderrText();
    (void)h.Close();
    return makeError(startFailure(code.ok() ? *code : 0, text));
  }
  // The check consumed the headers and the first frame; replaying them lets the consumer read the
  // stream from its first byte.
  h.prefix_ = std::make_unique<PrefixReader>(std::move(prefix), *h.stdoutRC_);
  h.stdout_ = h.prefix_.get();
  return handle;
}

Result<std::unique_ptr<FFmpegIVF>> StartDesktopVP8IVFWithCapture(const Context& ctx,
                                                                 std::string_view ffmpegPath,
                                                                 int fps, int width, int height,
                                                                 int kbps,
                                                                 const DesktopCapture& capture) {
  auto args = desktopVP8Args(hostCapturePlatform(), encodeSettings(fps, width, height, kbps),
                             capture, CaptureEnvironment::fromProcess());
  // The true asks for the start-up check, so a capture that is refused or produces nothing before
  // exiting is reported here with ffmpeg's own text.
  return FFmpegProcess::launch<FFmpegIVF>(ctx, ffmpegPath, true, std::move(args));
}

Result<std::unique_ptr<FFmpegRaw>> StartDesktopH264AnnexBWithCapture(
    const Context& ctx, std::string_view ffmpegPath, int fps, int width, int height, int kbps,
    const DesktopCapture& capture) {
  auto args = desktopH264Args(hostCapturePlatform(), encodeSettings(fps, width, height, kbps),
                              capture, CaptureEnvironment::fromProcess());
  // Raw H.264 has no IVF header to check, so success here means only that the process started.
  return FFmpegProcess::launch<FFmpegRaw>(ctx, ffmpegPath, false, std::move(args));
}

}  // namespace kelto::video
