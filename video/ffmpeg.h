// The screen encoder: finding the ffmpeg executable, its command lines, and the running
// process handed to the streaming loops (stream.h) with its output reader, standard-error text,
// once-only wait and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "video/byte_io.h"

namespace kelto::video {

// What to capture, filled by the caller from the selected monitor. On macOS the encoder's
// avfoundation input uses only `Source` ("Capture screen N"); on Linux x11grab captures the
// rectangle at OffsetX,OffsetY of size Width x Height of the X display.
struct DesktopCapture {
  int MonitorIndex = 0;
  int OffsetX = 0;
  int OffsetY = 0;
  int Width = 0;
  int Height = 0;
  std::string Source{};
  std::string WindowTitle{};
};

// The located executable. `Path` is what the process launcher receives: a bare name is looked
// up on the search path there. Close runs `cleanup` when set.
struct FFmpegResolver {
  std::string Path;
  std::function<void()> cleanup;
  void Close() {
    if (cleanup) cleanup();
  }
};

// True when `path`, trimmed of surrounding white space, names an existing entry that is not a
// folder (symbolic links followed).
bool fileExists(std::string_view path);

// Locates the encoder, first match wins: the configured value itself when it is found on the
// search path or as a file; "ffmpeg", "tarvo-vcodec" or "ffmpeg.bin" beside the running
// executable; "ffmpeg" on the search path. Error "ffmpeg não encontrado. Instale no sistema
// (PATH) e tente novamente". The context is not used.
Result<FFmpegResolver> ResolveFFmpeg(const Context& ctx, std::string_view configured);
// The same with the running executable's path given (empty when unknown).
Result<FFmpegResolver> resolveFFmpegFrom(std::string_view configured,
                                         const std::string& executable);

// Keeps the first `n` bytes written and reports every write as complete, so that the copy of
// standard error keeps draining the pipe after the limit.
class limitedWriter {
 public:
  limitedWriter(std::string& w, std::int64_t n) : w_(w), n_(n) {}
  std::size_t Write(std::span<const std::uint8_t> p);

 private:
  std::string& w_;
  std::int64_t n_;
};

inline constexpr std::int64_t kStderrLimit = 65536;

// Which capture input and encoders the command lines use.
enum class CapturePlatform {
  MacOS,  // avfoundation; libvpx or h264_videotoolbox
  Linux,  // x11grab of the X display; libvpx or libx264
};
CapturePlatform hostCapturePlatform();

// The processors this process may run on (and so the encoder it starts); 0 when unknown.
int usableProcessorCount();

// libvpx's "-threads". macOS: 4. Linux: 4, but never more than one less than the processors
// (at least 1). The encoder's row threads spin while they wait for each other, so a thread
// whose processor is taken stalls the others: on two processors of a Linux machine under load
// (taskset), two threads encoded a busy screen four times slower than one (libvpx itself caps
// the threads at the processors online, not at those the process may use). Unknown (0): 4.
int vp8EncoderThreads(CapturePlatform platform, int processors);

// Encoder settings after the defaults: fps 15, 1920 x 1080, 2500 kbps for values not above 0.
struct EncodeSettings {
  int fps;
  int width;
  int height;
  int kbps;
};
EncodeSettings encodeSettings(int fps, int width, int height, int kbps);

// Values read from the environment at each launch.
struct CaptureEnvironment {
  std::string avfScreenDevice;  // TARVO_AVF_SCREEN_DEVICE, trimmed
  std::string display;          // DISPLAY
  int processors = 0;           // usableProcessorCount()
  static CaptureEnvironment fromProcess();
};

// The arguments after the program name.
//
// macOS, VP8 (35 arguments):
//   -hide_banner -loglevel warning -f avfoundation -capture_cursor 1 -framerate FPS -i DEVICE
//   -vf fps=FPS,scale=W:H:force_original_aspect_ratio=decrease,format=yuv420p -an -c:v libvpx
//   -deadline realtime -cpu-used 8 -lag-in-frames 0 -auto-alt-ref 0 -error-resilient 1
//   -threads T -b:v KBPSk -g FPS -f ivf -
// macOS, H.264 (33 arguments):
//   -hide_banner -loglevel warning -f avfoundation -capture_cursor 1 -framerate FPS -i DEVICE
//   -vf fps=FPS,scale=W:H:force_original_aspect_ratio=decrease,pad=W:H:(ow-iw)/2:(oh-ih)/2,
//   format=nv12 -an -c:v h264_videotoolbox -profile:v baseline -g FPS -bf 0 -b:v KBPSk
//   -maxrate KBPSk -bufsize 2*KBPSk -bsf:v h264_metadata=aud=insert,dump_extra -f h264 -
//   DEVICE is "<Source>:none", else TARVO_AVF_SCREEN_DEVICE, else "1"; T is 4.
// Linux: the same lines with the input "-f x11grab -draw_mouse 1 -framerate FPS
//   [-video_size WxH] -probesize 32 -i DISPLAY+X,Y" (DISPLAY defaults to ":0"; the size is
//   given when the capture has one; the smallest probe, as x11grab states the stream's format
//   itself: the default probe of 5 MB reads two frames of 1280x720 before the first is
//   encoded, a frame interval more before a new encoder's first frame), no "fps=FPS," at the head
//   of the filter (x11grab grabs at that rate already; the filter would hold every frame back until
//   the next one), and, for H.264,
//   "-c:v libx264 -profile:v baseline -tune zerolatency -preset veryfast -sc_threshold 0"
//   with format=yuv420p in the filter, all other options unchanged. x264's scene-cut
//   detection is off: it takes every frame of a screen with a video playing for a new scene
//   and codes it whole, several times the size of the others, and the viewer's jitter buffer
//   grows to absorb them; the key frame every FPS frames stays. The VP8 line's T is
//   vp8EncoderThreads(Linux, env.processors), 4 on every machine with five processors or more.
std::vector<std::string> desktopVP8Args(CapturePlatform platform, const EncodeSettings& s,
                                        const DesktopCapture& capture,
                                        const CaptureEnvironment& env);
std::vector<std::string> desktopH264Args(CapturePlatform platform, const EncodeSettings& s,
                                         const DesktopCapture& capture,
                                         const CaptureEnvironment& env);

// A running encoder: the process, its standard-output pipe, and the collected standard error.
// The streaming loop that launched it owns it and closes it on every way out.
class FFmpegProcess {
 public:
  // Starts the encoder with `args` and makes the handle (see the Start functions below).
  template <class T>
  static Result<std::unique_ptr<T>> launch(const Context& ctx, std::string_view ffmpegPath,
                                           bool checkIVF, std::vector<std::string> args);

  FFmpegProcess() = default;
  FFmpegProcess(const FFmpegProcess&) = delete;
  FFmpegProcess& operator=(const FFmpegProcess&) = delete;
  virtual ~FFmpegProcess();

  // The encoder's output as the decoder reads it (for VP8 the start-up prefix, then the pipe).
  ByteReader& stdoutReader() { return *stdout_; }

  // Waits for the process once; every call returns the same outcome. The exit code is 0 for a
  // clean exit, the exit status otherwise, -1 when a signal ended the process; a failure of
  // the wait itself is the error. A handle without a process returns 0.
  Result<int> Wait();
  // Wait, then the resolver's cleanup, then close the output pipe; returns the wait's error.
  // It returns only once the process has ended: the owner ends a running encoder by cancelling
  // the capture's context, or with Kill.
  Status Close();
  // The first 64 KiB of standard error, trimmed of white space.
  std::string StderrText() const;
  // Ends the encoder at once (SIGKILL).
  void Kill() { cmd_.kill(); }

 protected:
  struct StderrBuffer {
    mutable std::mutex mu;
    std::string bytes;
    limitedWriter writer{bytes, kStderrLimit};
  };

  std::shared_ptr<StderrBuffer> stderrBuf_ = std::make_shared<StderrBuffer>();
  Process cmd_;
  std::unique_ptr<FdReader> stdoutRC_;
  std::unique_ptr<PrefixReader> prefix_;
  ByteReader* stdout_ = nullptr;
  std::function<void()> cleanup_;
  bool closed_ = false;
};

// The VP8 encoder (IVF on standard output) and the H.264 encoder (Annex B).
class FFmpegIVF final : public FFmpegProcess {};
class FFmpegRaw final : public FFmpegProcess {};

// Start the encoder with the command line of this platform. When `ctx` is cancelled the
// process is killed (SIGKILL). Standard input is the null device; standard error is collected
// (64 KiB). Errors: the resolver's, the platform's for a failed pipe or start, and for VP8 a
// failed start-up check (the IVF header and a whole first frame of 1 byte to 16 MiB must
// arrive): "falha ao iniciar captura (exit=N): <stderr>", "falha ao iniciar captura (exit=N)"
// or "falha ao iniciar captura". An encoder still running when that check fails is stopped.
Result<std::unique_ptr<FFmpegIVF>> StartDesktopVP8IVFWithCapture(const Context& ctx,
                                                                 std::string_view ffmpegPath,
                                                                 int fps, int width, int height,
                                                                 int kbps,
                                                                 const DesktopCapture& capture);
Result<std::unique_ptr<FFmpegRaw>> StartDesktopH264AnnexBWithCapture(const Context& ctx,
                                                                     std::string_view ffmpegPath,
                                                                     int fps, int width, int height,
                                                                     int kbps,
                                                                     const DesktopCapture& capture);

}  // namespace kelto::video
