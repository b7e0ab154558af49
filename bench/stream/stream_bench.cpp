// The whole sending path of the screen video, measured end to end: a recorded 1080p stream
// (made with ffmpeg at start) is read by the pipeline's readers, written sample by sample to a
// local track of a peer connection made by newPeerConnection (packetizer → interceptors with
// the screen pacer → SRTP → ICE), and sent over 127.0.0.1 to a receiver in a second process
// (bench/stream/receiver.h) that unprotects and counts every packet.
//
// Each run streams one file, either as fast as the pacer allows (its top rate) or at the
// stream's own frame rate, and reports one JSON object per line on standard output:
// {"name":..., "value":..., "unit":..., "limit":..., "limit_name":..., "target":...,
//  "lower_is_better":...}. Progress goes to standard error.
//
// Usage: stream_bench [--quick] [--only NAME-PART] [--media DIR]   (the sender; each run in a
//        process of its own: stream_bench --exact NAME ...)
//        stream_bench --receiver gcm|cm [N]          (the receiving process, started by it;
//                                                     it decrypts one packet in N)
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bench/stream/receiver.h"
#include "rtc/media_peer_connection.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/screen_pacing.h"
#include "rtc/srtp_session.h"
#include "rtc/udp_batch.h"
#include "video/h264_annexb.h"
#include "video/ivf.h"

extern char** environ;

namespace kelto::bench {
namespace {

using namespace std::chrono_literals;
using rtc::SrtpProfile;
using Clock = std::chrono::steady_clock;

// ---- output -------------------------------------------------------------------------------

struct Figure {
  std::string name;
  double value = 0;
  std::string unit;
  std::optional<double> limit;
  std::string limitName;
  std::string target;
  bool lowerIsBetter = true;
};

void report(const Figure& f) {
  nlohmann::json j{{"name", f.name}, {"value", f.value}, {"unit", f.unit}};
  if (f.limit) j["limit"] = *f.limit;
  if (!f.limitName.empty()) j["limit_name"] = f.limitName;
  if (!f.target.empty()) j["target"] = f.target;
  j["lower_is_better"] = f.lowerIsBetter;
  std::cout << j.dump() << std::endl;
}

// ---- the recorded streams ------------------------------------------------------------------

struct StreamFile {
  std::string codec;  // "vp8" or "h264"
  int kbps = 0;       // the encoder's target
  int fps = 0;
  int frames = 0;
  std::string path;
  std::string label() const {
    return codec + "_" + std::to_string(kbps / 1000) + "mbps_" + std::to_string(fps) + "fps";
  }
};

// Encodes the moving test pattern at 1920x1080 unless the file is there already.
bool makeStream(const StreamFile& s) {
  if (std::filesystem::exists(s.path) && std::filesystem::file_size(s.path) > 0) return true;
  const std::string rate = std::to_string(s.kbps) + "k";
  std::string enc;
  if (s.codec == "vp8") {
    enc = "-c:v libvpx -deadline realtime -cpu-used 16 -b:v " + rate + " -minrate " + rate +
          " -maxrate " + rate + " -qmin 0 -qmax 40 -g " + std::to_string(s.fps) + " -f ivf";
  } else {
    enc = "-c:v libx264 -preset ultrafast -profile:v baseline -tune zerolatency -b:v " + rate +
          " -maxrate " + rate + " -bufsize " + rate + " -g " + std::to_string(s.fps) +
          " -bsf:v h264_metadata=aud=insert,dump_extra -f h264";
  }
  const std::string tmp = s.path + ".part";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
      "testsrc2=size=1920x1080:rate=" +
      std::to_string(s.fps) + " -frames:v " + std::to_string(s.frames) + " -pix_fmt yuv420p " +
      enc + " -y '" + tmp + "'";
  std::cerr << "stream_bench: encoding " << s.label() << "\n";
  if (std::system(cmd.c_str()) != 0) return false;
  std::filesystem::rename(tmp, s.path);
  return true;
}

// The frames of a stream file, read once through the pipeline's readers (for the limit).
std::vector<media::ByteBuffer> readAll(const StreamFile& s) {
  std::vector<media::ByteBuffer> frames;
  int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return frames;
  video::FdReader reader(fd);
  if (s.codec == "vp8") {
    auto ivf = video::NewIVFReader(reader);
    video::IVFFrame f;
    while (ivf && (*ivf)->NextFrame(f))
      frames.push_back(std::move(f.data));
  } else {
    auto au = video::NewAnnexBAccessUnitReader(&reader);
    for (auto u = au->NextAccessUnit(); u; u = au->NextAccessUnit()) {
      if (!u->empty()) frames.push_back(std::move(*u));
    }
  }
  ::close(fd);
  return frames;
}

// Reads a stream file over and over: the streaming loops' readers on a file descriptor.
class LoopingSource {
 public:
  explicit LoopingSource(const StreamFile& s) : s_(s) {}
  ~LoopingSource() { closeFile(); }
  LoopingSource(const LoopingSource&) = delete;
  LoopingSource& operator=(const LoopingSource&) = delete;

  Result<media::ByteBuffer> next() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !openFile()) return makeError("cannot open " + s_.path);
      if (s_.codec == "vp8") {
        video::IVFFrame f;
        if (ivf_->NextFrame(f)) return std::move(f.data);
      } else {
        auto u = annexb_->NextAccessUnit();
        if (u && !u->empty()) return std::move(*u);
      }
      closeFile();  // end of the file: start again
    }
    return makeError("empty stream " + s_.path);
  }

 private:
  bool openFile() {
    fd_ = ::open(s_.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    reader_ = std::make_unique<video::FdReader>(fd_);
    if (s_.codec == "vp8") {
      auto r = video::NewIVFReader(*reader_);
      if (!r) return false;
      ivf_ = std::move(*r);
    } else {
      annexb_ = video::NewAnnexBAccessUnitReader(reader_.get());
    }
    return true;
  }
  void closeFile() {
    ivf_.reset();
    annexb_.reset();
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const StreamFile& s_;
  int fd_ = -1;
  std::unique_ptr<video::FdReader> reader_;
  std::unique_ptr<video::IVFReader> ivf_;
  std::unique_ptr<video::AnnexBAccessUnitReader> annexb_;
};

// ---- the receiving process -----------------------------------------------------------------

// A child process of this program in receiver mode, with its standard input and output.
class ReceiverProcess {
 public:
  static Result<std::unique_ptr<ReceiverProcess>> start(const std::string& self,
                                                        const char* profile, int verifyEvery) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return makeError("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return makeError("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string mode = "--receiver";
    std::string prof = profile;
    std::string every = std::to_string(verifyEvery);
    char* argv[] = {const_cast<char*>(self.c_str()), mode.data(), prof.data(), every.data(),
                    nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return makeError("cannot start the receiver");
    }
    auto p = std::make_unique<ReceiverProcess>();
    p->pid_ = pid;
    p->to_ = in[1];
    p->from_ = out[0];
    return p;
  }
  ReceiverProcess() = default;
  ~ReceiverProcess() {
    if (to_ >= 0) ::close(to_);  // end of input: the receiver stops
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(20ms);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  void send(const nlohmann::json& j) {
    std::lock_guard lock(mu_);
    std::string line = j.dump() + "\n";
    std::size_t at = 0;
    while (at < line.size()) {
      ssize_t n = ::write(to_, line.data() + at, line.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // The next JSON line, waiting at most `limit`.
  Result<nlohmann::json> receive(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto j = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (j.is_object()) return j;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return makeError("receiver did not answer");
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return makeError("receiver exited");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  Result<nlohmann::json> receiveType(const std::string& type, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto j = receive(std::max(left, 1ms));
      if (!j) return j.error();
      if (j->value("type", "") == "error") return makeError(j->value("message", "receiver error"));
      if (j->value("type", "") == type) return j;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::mutex mu_;
  std::string buffer_;
};

// ---- measurements --------------------------------------------------------------------------

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of each thread of the process, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, double>> threadCpu() {
  std::map<std::string, std::pair<std::string, double>> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[e.path().filename().string()] = {stat.substr(open + 1, close - open - 1),
                                         (utime + stime) / tick};
  }
  return out;
}

// Starts a new peak of the resident set (Linux: writing 5 to clear_refs).
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The peak resident set since the last reset, in MiB.
double statusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) == 0) return std::stod(line.substr(want.size())) / 1024.0;
  }
  return 0;
}
double peakRssMiB() {
  return statusMiB("VmHWM");
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The pacer's waits, wrapped: what it asked for and how long it was away.
struct PacerWaits {
  std::atomic<std::int64_t> intendedNs{0};
  std::atomic<std::int64_t> actualNs{0};
  std::atomic<std::int64_t> cpuNs{0};  // CPU time the waiting thread spent in them
  std::atomic<std::int64_t> count{0};
  // When the newest wait was due to end (steady clock): the bucket refills with the clock, so
  // this is when the pacer's schedule lets the waiting packet go, however late earlier waits
  // ended.
  std::atomic<std::int64_t> lastDeadlineNs{0};
};

struct RunOptions {
  bool realtime = false;
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  std::chrono::milliseconds duration{3000};
  std::uint64_t maxBytes = 0;  // stop once this many stream bytes were sent (0: none)
};

struct RunResult {
  bool ok = false;
  std::string error;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // encoded stream bytes written to the track
  double wall = 0;
  double cpu = 0;
  // Per frame: from the end of the frame's last wait as the pacer scheduled it (or from the
  // write, if it did not wait) until its last packet was handed to the socket.
  std::vector<double> addedUs;
  std::vector<double> lateUs;  // per frame: time in WriteSample less every wait the pacer asked for
  std::vector<double> addedActualUs;  // per frame: time in WriteSample less the waits' real time
  std::vector<double> cpuUs;  // per frame: CPU time of the streaming thread outside the waits  //
                              // less the time the pacer's waits took
  double peakRss = 0;
  double rssBefore = 0;
  std::uint64_t sentPackets = 0;
  std::uint64_t failedPackets = 0;
  std::uint64_t writeErrors = 0;
  std::uint64_t received = 0;
  std::int64_t lost = 0;
  std::vector<std::string> threads;  // CPU of each thread during the run
  std::int64_t waits = 0;            // the pacer's waits
  double oversleepUs = 0;            // mean time a wait took beyond what the pacer asked
  double waitCpu = 0;                // CPU seconds spent in them
};

// What the kernel charges per packet whatever the stack does: one loopback UDP send of a
// full packet, and one timed wait of the streaming thread (the pacer waits once per packet
// when it is busy). CPU seconds each, measured on the calling thread.
struct KernelFloor {
  double udpSend = 0;
  double timedWait = 0;
  // How late a 1 ms timed wait of the streaming thread ends, in microseconds: the least a frame
  // the pacer holds can be late, whatever the path does after the wake.
  double wakeLatenessP50 = 0;
  double wakeLatenessP99 = 0;
};

// A UDP socket on a loopback port and a second one connected to it.
struct LoopbackPair {
  UniqueFd rx;
  UniqueFd tx;
};

std::optional<LoopbackPair> loopbackPair() {
  LoopbackPair p{UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
                 UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!p.rx.valid() || !p.tx.valid() ||
      ::bind(p.rx.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(p.rx.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(p.tx.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return std::nullopt;
  }
  return p;
}

KernelFloor measureKernelFloor() {
  KernelFloor f;
  if (auto pair = loopbackPair()) {
    const int rx = pair->rx.get();
    const int tx = pair->tx.get();
    std::atomic<bool> done{false};
    std::jthread drain([&] {
      char buf[2048];
      while (!done) {
        pollfd p{rx, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) (void)::recv(rx, buf, sizeof buf, MSG_DONTWAIT);
      }
    });
    std::array<char, 1216> packet{};
    constexpr int kSends = 20000;
    const double c0 = threadCpuSeconds();
    for (int i = 0; i < kSends; ++i)
      (void)::send(tx, packet.data(), packet.size(), 0);
    f.udpSend = (threadCpuSeconds() - c0) / kSends;
    done = true;
  }
  auto ctx = Context::root();
  constexpr int kWaits = 1000;
  std::vector<double> late;
  late.reserve(kWaits);
  const double c0 = threadCpuSeconds();
  for (int i = 0; i < kWaits; ++i) {
    const auto t0 = Clock::now();
    (void)rtc::waitScreenPacket(ctx, 1ms);
    late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0 - 1ms).count());
  }
  f.timedWait = (threadCpuSeconds() - c0) / kWaits;
  f.wakeLatenessP50 = percentile(late, 0.5);
  f.wakeLatenessP99 = percentile(late, 0.99);
  return f;
}

// The kernel's share of a real-time run, replayed without the stack: the run's packets (full
// size) in the same number of bursts (one per pacer wake plus one at the end of each frame),
// sent as the path sends them (sendDatagrams), each frame's bursts spread over the pacer's share of
// the frame interval with timed waits between them, to a socket read by another process that sleeps
// in recv (as the receiver does, so each burst pays for waking it). CPU seconds of the sending
// thread; the loopback receive path is charged to it, as in the run.
double replayKernelFloor(std::int64_t frames, std::uint64_t packets, std::int64_t waits,
                         std::chrono::nanoseconds frameDuration) {
  if (frames <= 0 || packets == 0) return 0;
  const int buffer = 4 << 20;
  double spent = 0;
  auto pair = loopbackPair();
  if (pair && ::setsockopt(pair->rx.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) == 0) {
    const int rx = pair->rx.get();
    const int tx = pair->tx.get();
    const pid_t child = ::fork();
    if (child == 0) {
      char buf[2048];
      for (;;)
        (void)::recv(rx, buf, sizeof buf, 0);
    }
    if (child > 0) {
      const double bursts = static_cast<double>(waits + frames) / static_cast<double>(frames);
      const double perFrame = static_cast<double>(packets) / static_cast<double>(frames);
      std::array<std::byte, 1216> packet{};
      const std::vector<std::span<const std::byte>> views(rtc::kUdpBatchDatagrams, packet);
      bool segmentation = true;
      auto ctx = Context::root();
      const auto start = Clock::now();
      const double c0 = threadCpuSeconds();
      double sentPackets = 0;
      double burstsDone = 0;
      for (std::int64_t f = 0; f < frames; ++f) {
        std::this_thread::sleep_until(start + frameDuration * f);
        const double frameBursts = std::floor(bursts * static_cast<double>(f + 1)) - burstsDone;
        const auto gap = std::chrono::nanoseconds(static_cast<std::int64_t>(
            0.8 * static_cast<double>(frameDuration.count()) / std::max(1.0, frameBursts)));
        for (int b = 0; b < static_cast<int>(frameBursts); ++b) {
          const double due =
              perFrame * (static_cast<double>(f) + static_cast<double>(b + 1) / frameBursts);
          auto n = static_cast<std::size_t>(std::max(0.0, std::round(due - sentPackets)));
          sentPackets += static_cast<double>(n);
          while (n > 0) {
            const std::size_t chunk = std::min(n, views.size());
            const auto burst = std::span(views).first(chunk);
            if (rtc::sendDatagrams(tx, nullptr, 0, burst, segmentation) == 0) break;
            n -= chunk;
          }
          if (b + 1 < static_cast<int>(frameBursts)) (void)rtc::waitScreenPacket(ctx, gap);
        }
        burstsDone += frameBursts;
      }
      spent = threadCpuSeconds() - c0;
      ::kill(child, SIGKILL);
      int status = 0;
      (void)::waitpid(child, &status, 0);
    }
  }
  return spent;
}

RunResult runStream(const std::string& self, const StreamFile& s, const RunOptions& o) {
  RunResult r;
  // As fast as the pacer allows with AES-CM, the receiver checks one packet in four (see
  // runReceiver); every packet otherwise.
  const bool cm = o.profile == SrtpProfile::Aes128CmSha1_80;
  auto receiver = ReceiverProcess::start(self, cm ? "cm" : "gcm", cm && !o.realtime ? 4 : 1);
  if (!receiver) {
    r.error = receiver.error().message;
    return r;
  }
  auto& rx = **receiver;
  auto offer = rx.receiveType("offer", 10s);
  if (!offer) {
    r.error = offer.error().message;
    return r;
  }

  // The session's own memory: the peak from here on, less what the process held before.
  resetPeakRss();
  r.rssBefore = statusMiB("VmRSS");
  auto waits = std::make_shared<PacerWaits>();
  std::atomic<std::uint64_t> generation{0};
  rtc::MediaPeerConnectionOptions options;
  options.localAddresses = {"127.0.0.1"};
  options.loopbackOnly = true;
  options.pacingWait = [waits](const Context& ctx, std::chrono::nanoseconds d) -> Status {
    auto t0 = Clock::now();
    waits->lastDeadlineNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>((t0 + d).time_since_epoch()).count();
    const double c0 = threadCpuSeconds();
    Status st = rtc::waitScreenPacket(ctx, d);
    waits->cpuNs += static_cast<std::int64_t>((threadCpuSeconds() - c0) * 1e9);
    waits->actualNs +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    waits->intendedNs += d.count();
    ++waits->count;
    return st;
  };
  // As fast as the pacer allows: its top rate; at real time: the stream's own bitrate, as the
  // session configures it for the encoder.
  const int kbps = o.realtime ? s.kbps : rtc::kScreenMaxKbps;
  std::mutex mu;
  std::condition_variable cv;
  rtc::PeerConnectionState state = rtc::PeerConnectionState::New;
  auto pc = rtc::newPeerConnection(
      {},
      [&rx](const std::string& candidateJson) {
        auto c = nlohmann::json::parse(candidateJson, nullptr, false);
        if (c.is_object())
          rx.send({{"type", "candidate"}, {"candidate", c.value("candidate", "")}});
      },
      nullptr, kbps, generation, [] { return std::int64_t{0}; }, std::move(options));
  if (!pc) {
    r.error = pc.error().message;
    return r;
  }
  (*pc)->onConnectionState([&](rtc::PeerConnectionState st) {
    std::lock_guard lock(mu);
    state = st;
    cv.notify_all();
  });
  // VP8, or H.264 in constrained baseline: the formats the core announces.
  const rtc::RtpCodecCapability codec =
      rtc::defaultCapability(rtc::kDefaultVideoFormats[s.codec == "vp8" ? 0 : 1]);
  auto track = rtc::newLocalSampleTrack(codec, "screen", "kelto");
  if (!track || !(*pc)->addTrack(*track)) {
    r.error = "cannot add the track";
    return r;
  }
  Status st = (*pc)->setRemoteOffer(offer->value("sdp", ""));
  auto answer = st ? (*pc)->createAnswer() : Result<std::string>(st.error());
  if (!answer) {
    r.error = answer.error().message;
    return r;
  }
  rx.send({{"type", "answer"}, {"sdp", *answer}});
  if (Status s2 = (*pc)->setLocalDescription(*answer); !s2) {
    r.error = s2.error().message;
    return r;
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 15s, [&] { return state == rtc::PeerConnectionState::Connected; })) {
      r.error = "not connected";
      return r;
    }
  }

  LoopingSource source(s);
  const auto frameDuration = std::chrono::nanoseconds(1000000000 / s.fps);
  const auto waits0 = waits->count.load();
  const auto intendedTotal0 = waits->intendedNs.load();
  const auto actualTotal0 = waits->actualNs.load();
  const auto waitCpu0 = waits->cpuNs.load();
  const auto threads0 = threadCpu();
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  auto nextFrame = start;
  r.addedUs.reserve(static_cast<std::size_t>(o.duration / frameDuration) + 16);
  r.lateUs.reserve(r.addedUs.capacity());
  r.addedActualUs.reserve(r.addedUs.capacity());
  while (Clock::now() - start < o.duration && (o.maxBytes == 0 || r.bytes < o.maxBytes)) {
    if (o.realtime) {
      nextFrame += frameDuration;
      std::this_thread::sleep_until(nextFrame);
    }
    auto frame = source.next();
    if (!frame) {
      r.error = frame.error().message;
      return r;
    }
    const std::size_t size = frame->size();
    const std::int64_t intended0 = waits->intendedNs.load();
    const std::int64_t actual0 = waits->actualNs.load();
    const std::int64_t waitCpuBefore = waits->cpuNs.load();
    const std::int64_t count0 = waits->count.load();
    const double c0 = threadCpuSeconds();
    const auto t0 = Clock::now();
    Status w = (*track)->WriteSample({std::move(*frame), frameDuration});
    const auto t1 = Clock::now();
    r.cpuUs.push_back((threadCpuSeconds() - c0) * 1e6 -
                      static_cast<double>(waits->cpuNs.load() - waitCpuBefore) / 1e3);
    if (!w) ++r.writeErrors;
    const double spent = std::chrono::duration<double, std::micro>(t1 - t0).count();
    auto due = t0;
    if (waits->count.load() != count0) {
      due =
          std::max(due, Clock::time_point(std::chrono::nanoseconds(waits->lastDeadlineNs.load())));
    }
    r.addedUs.push_back(std::chrono::duration<double, std::micro>(t1 - due).count());
    r.lateUs.push_back(spent - static_cast<double>(waits->intendedNs.load() - intended0) / 1e3);
    r.addedActualUs.push_back(spent - static_cast<double>(waits->actualNs.load() - actual0) / 1e3);
    r.bytes += size;
    ++r.frames;
  }
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpuSeconds() - cpu0;
  r.waits = waits->count.load() - waits0;
  if (r.waits > 0) {
    r.oversleepUs = static_cast<double>((waits->actualNs.load() - actualTotal0) -
                                        (waits->intendedNs.load() - intendedTotal0)) /
                    1e3 / static_cast<double>(r.waits);
  }
  r.waitCpu = static_cast<double>(waits->cpuNs.load() - waitCpu0) / 1e9;
  for (const auto& [tid, t] : threadCpu()) {
    auto before = threads0.find(tid);
    double used = t.second - (before == threads0.end() ? 0 : before->second.second);
    if (used > 0) r.threads.push_back(t.first + " " + std::to_string(used) + " s");
  }
  r.peakRss = peakRssMiB();
  r.sentPackets = (*pc)->connection().sentMediaPackets();
  r.failedPackets = (*pc)->connection().failedMediaPackets();

  // What arrived: asked until the count stops growing (packets still in the socket buffers).
  std::uint64_t last = ~std::uint64_t{0};
  for (int i = 0; i < 50; ++i) {
    rx.send({{"type", "stats"}});
    auto stats = rx.receiveType("stats", 5s);
    if (!stats) {
      r.error = stats.error().message;
      return r;
    }
    r.received = stats->value("packets", std::uint64_t{0});
    r.lost = stats->value("lost", std::int64_t{0});
    if (r.received == last) break;
    last = r.received;
    std::this_thread::sleep_for(100ms);
  }
  (*pc)->close();
  rx.send({{"type", "close"}});
  r.ok = true;
  return r;
}

// CPU seconds libsrtp needs to protect the packets of one pass of the stream, as our
// packetizer cuts them (header with abs-send-time), in place, with nothing else.
double srtpAloneSecondsPerPass(const std::vector<media::ByteBuffer>& frames,
                               const std::string& codec, SrtpProfile profile) {
  auto packetizer =
      rtc::makePacketizer(codec == "vp8" ? media::VideoCodec::vp8 : media::VideoCodec::h264);
  std::vector<std::vector<std::byte>> packets;
  rtc::RtpHeader h;
  h.ssrc = 1;
  h.payloadType = 96;
  static constexpr std::array<std::byte, 3> kAbs{};
  (void)h.setExtension(2, kAbs);
  for (const auto& f : frames) {
    std::span<const std::byte> frame(reinterpret_cast<const std::byte*>(f.data()), f.size());
    (void)packetizer->packetize(
        frame, rtc::kMaxRtpPayload, [&](const rtc::RtpPayload& p, bool) -> Status {
          auto packet = rtc::marshalRtp(h, p);
          packet.resize(packet.size() + rtc::SrtpSession::kMaxProtectOverhead);
          packets.push_back(std::move(packet));
          return {};
        });
  }
  std::vector<std::uint8_t> material(rtc::SrtpSession::keyingMaterialSize(profile), 0x5a);
  auto session = rtc::SrtpSession::create(profile, material, true);
  if (!session || packets.empty()) return 0;
  std::uint16_t seq = 0;
  int passes = 0;
  const double t0 = threadCpuSeconds();
  double spent = 0;
  do {
    for (auto& p : packets) {
      p[2] = std::byte(seq >> 8);
      p[3] = std::byte(seq & 0xff);
      ++seq;
      (void)(*session)->protectRtp(p, p.size() - rtc::SrtpSession::kMaxProtectOverhead);
    }
    ++passes;
    spent = threadCpuSeconds() - t0;
  } while (spent < 0.5);
  return spent / passes;
}

std::uint64_t fileBytes(const std::vector<media::ByteBuffer>& frames) {
  std::uint64_t n = 0;
  for (const auto& f : frames)
    n += f.size();
  return n;
}

// Runs this program again for one run, so each run's memory figures are its own process's.
bool runInChild(const std::string& self, const std::string& mediaDir, bool quick,
                const std::string& name) {
  std::vector<std::string> args = {self, "--exact", name, "--media", mediaDir};
  if (quick) args.push_back("--quick");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int runSender(const std::string& self, const std::string& mediaDir, bool quick,
              const std::string& only, bool exact) {
  std::filesystem::create_directories(mediaDir);
  // Streams of 1 s (50 Mbit/s) or 2 s: sent in loops, long enough to hold several key frames.
  std::vector<StreamFile> streams;
  for (const char* codec : {"h264", "vp8"}) {
    const char* ext = std::string(codec) == "vp8" ? ".ivf" : ".h264";
    for (auto [kbps, fps, frames] :
         {std::tuple{8000, 60, 120}, std::tuple{50000, 60, 60}, std::tuple{8000, 30, 60}}) {
      StreamFile s{codec, kbps, fps, frames, {}};
      s.path = mediaDir + "/" + s.label() + ext;
      streams.push_back(s);
    }
  }
  for (const auto& s : streams) {
    if (!makeStream(s)) {
      std::cerr << "stream_bench: ffmpeg could not encode " << s.label() << "\n";
      return 1;
    }
  }
  if (!exact) {
    const KernelFloor floor = measureKernelFloor();
    report({"stream_kernel_udp_send", floor.udpSend * 1e6, "us", std::nullopt, "", ""});
    report({"stream_kernel_timed_wait", floor.timedWait * 1e6, "us", std::nullopt, "", ""});
  }
  const auto fastDuration = quick ? 1500ms : 4000ms;
  const auto realDuration = quick ? 2000ms : 6000ms;
  int failures = 0;
  for (const auto& s : streams) {
    if (exact && only.find("stream_" + s.label() + "_") != 0) continue;
    auto frames = readAll(s);
    const std::uint64_t passBytes = fileBytes(frames);
    if (frames.empty() || passBytes == 0) {
      std::cerr << "stream_bench: cannot read " << s.path << "\n";
      return 1;
    }
    if (!exact) {
      const double achievedMbps =
          static_cast<double>(passBytes) * 8 * s.fps / static_cast<double>(frames.size()) / 1e6;
      report({"stream_" + s.label() + "_encoded_bitrate", achievedMbps, "Mbit/s", std::nullopt, "",
              "", false});
    }
    for (SrtpProfile profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm}) {
      const std::string prof = profile == SrtpProfile::AeadAes128Gcm ? "gcm" : "cm";
      std::optional<double> limitSecPerGb;
      for (bool realtime : {false, true}) {
        // Real time: the GCM profile Chromium picks first; as fast as possible: both.
        if (realtime && profile != SrtpProfile::AeadAes128Gcm) continue;
        if (!realtime && s.fps != 60) continue;
        RunOptions o;
        o.realtime = realtime;
        o.profile = profile;
        o.duration = realtime ? realDuration : fastDuration;
        const std::string name =
            "stream_" + s.label() + "_" + prof + (realtime ? "_realtime" : "_fast");
        if (exact ? name != only : !only.empty() && name.find(only) == std::string::npos) {
          continue;
        }
        if (!exact) {
          if (!runInChild(self, mediaDir, quick, name)) ++failures;
          continue;
        }
        // The limit first; the stream held for it is let go before the run.
        limitSecPerGb = srtpAloneSecondsPerPass(frames, s.codec, profile) /
                        static_cast<double>(passBytes) * 1e9;
        std::vector<media::ByteBuffer>().swap(frames);
        malloc_trim(0);
        std::cerr << "stream_bench: " << name << "\n";
        RunResult r = runStream(self, s, o);
        if (!r.ok) {
          std::cerr << "stream_bench: " << name << " failed: " << r.error << "\n";
          ++failures;
          continue;
        }
        const double gb = static_cast<double>(r.bytes) / 1e9;
        const double secPerGb = gb > 0 ? r.cpu / gb : 0;
        report({name + "_throughput", static_cast<double>(r.bytes) * 8 / r.wall / 1e6, "Mbit/s",
                std::nullopt, "", "", false});
        const std::string limitName =
            "SRTP " + std::string(prof == "gcm" ? "AES-128-GCM" : "AES-CM-128+HMAC-SHA1-80") +
            " alone, same packets";
        report({name + "_cpu_per_gb", secPerGb, "cpu s/GB", *limitSecPerGb, limitName,
                realtime ? "" : "within 3x of the limit"});
        // The same less the CPU the streaming thread spent inside the pacer's waits.
        const double pathSecPerGb = gb > 0 ? (r.cpu - r.waitCpu) / gb : 0;
        report({name + "_path_cpu_per_gb", pathSecPerGb, "cpu s/GB", *limitSecPerGb, limitName,
                realtime ? "" : "within 3x of the limit"});
        std::optional<KernelFloor> wakes;
        if (realtime) {
          const KernelFloor& floor = wakes.emplace(measureKernelFloor());
          const double pct = 100.0 * r.cpu / r.wall;
          const double naivePct = 100.0 *
                                  (static_cast<double>(r.sentPackets) * floor.udpSend +
                                   static_cast<double>(r.waits) * floor.timedWait) /
                                  r.wall;
          const double replayPct =
              100.0 *
              replayKernelFloor(static_cast<std::int64_t>(r.frames), r.sentPackets, r.waits,
                                std::chrono::nanoseconds(1000000000 / s.fps)) /
              r.wall;
          report(
              {name + "_kernel_floor_percent", replayPct, "% of one core", std::nullopt, "", ""});
          report({name + "_kernel_floor_sends_percent", naivePct, "% of one core", std::nullopt, "",
                  ""});
          report({name + "_cpu_percent", pct, "% of one core", replayPct,
                  "kernel floor: the run's bursts and timed waits replayed without the "
                  "stack, to a sleeping receiver",
                  s.kbps == 8000 && s.fps == 30 ? "< 2 %" : ""});
        }
        report(
            {name + "_added_latency_p50", percentile(r.addedUs, 0.5), "us", std::nullopt, "", ""});
        if (wakes) {
          report({name + "_added_latency_p99", percentile(r.addedUs, 0.99), "us",
                  wakes->wakeLatenessP99,
                  "lateness of a 1 ms timed wait, p99: the kernel's wake alone", "< 200 us"});
          report({name + "_wake_lateness_p50", wakes->wakeLatenessP50, "us", std::nullopt, "", "",
                  true});
        } else {
          report({name + "_added_latency_p99", percentile(r.addedUs, 0.99), "us", std::nullopt, "",
                  ""});
        }
        report({name + "_summed_lateness_p99", percentile(r.lateUs, 0.99), "us", std::nullopt, "",
                "", true});
        report({name + "_path_latency_p99", percentile(r.addedActualUs, 0.99), "us", std::nullopt,
                "", "", true});
        report({name + "_cpu_latency_p99", percentile(r.cpuUs, 0.99), "us", std::nullopt, "", "",
                true});
        report({name + "_wait_oversleep_mean", r.oversleepUs, "us", std::nullopt, "", "", true});
        report({name + "_peak_rss", r.peakRss, "MiB", std::nullopt, "", "< 40 MB"});
        report({name + "_session_rss", r.peakRss - r.rssBefore, "MiB", std::nullopt, "", ""});
        // Dropped by the sending path (not protected, refused by the socket, failed writes), and
        // missing at the receiver (its socket overflows when the loaded machine starves it).
        report({name + "_packets_dropped", static_cast<double>(r.failedPackets + r.writeErrors),
                "packets", std::nullopt, "", "0"});
        report({name + "_packets_lost_at_receiver",
                static_cast<double>(std::max<std::int64_t>(r.lost, 0)), "packets", std::nullopt, "",
                ""});
        std::cerr << "  frames " << r.frames << ", packets sent " << r.sentPackets << ", received "
                  << r.received << ", lost " << r.lost << ", send failures " << r.failedPackets
                  << ", write errors " << r.writeErrors << ", pacer waits " << r.waits << " ("
                  << (r.sentPackets > 0
                          ? static_cast<double>(r.waits) / static_cast<double>(r.sentPackets)
                          : 0.0)
                  << " per packet)\n  threads:";
        for (const auto& t : r.threads)
          std::cerr << " [" << t << "]";
        std::cerr << "\n";
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kelto::bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "--receiver") {
    return kelto::bench::runReceiver(args[1].c_str(),
                                     args.size() == 3 ? std::atoi(args[2].c_str()) : 1);
  }
  bool quick = false;
  bool exact = false;
  std::string only;
  std::string media = KELTO_STREAM_MEDIA_DIR;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--only" && i + 1 < args.size()) {
      only = args[++i];
    } else if (args[i] == "--exact" && i + 1 < args.size()) {
      only = args[++i];
      exact = true;
    } else if (args[i] == "--media" && i + 1 < args.size()) {
      media = args[++i];
    } else {
      std::cerr << "usage: stream_bench [--quick] [--only NAME-PART] [--media DIR]\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  return kelto::bench::runSender(self.string(), media, quick, only, exact);
}
