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
//        stream_bench --versus [--quick] [--runs N] [--pion-sender PATH] [--core-sender PATH
//                     --core PATH]   (ours in process and in the core, pion's and the floor
//                                     side by side: runVersus)
//        stream_bench --replay-encoder ...           (the core's ffmpeg in those runs)
//        stream_bench --receiver gcm|cm [N]          (the receiving process, started by it;
//                                                     it decrypts one packet in N)
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "base/pipe.h"
#include "base/process.h"
#include "bench/stream/floor_schedule.h"
#include "bench/stream/receiver.h"
#include "rtc/media/media_peer_connection.h"
#include "rtc/media/screen_pacing.h"
#include "rtc/rtp/rtp_packetizer.h"
#include "rtc/transport/srtp_session.h"
#include "rtc/transport/udp_batch.h"
#include "video/h264_annexb.h"
#include "video/ivf.h"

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

// A child process speaking JSON lines on its standard input and output: this program in
// receiver mode, or the pion sender.
class ReceiverProcess {
 public:
  static Result<std::unique_ptr<ReceiverProcess>> start(const std::string& self,
                                                        const char* profile, int verifyEvery) {
    return spawn({self, "--receiver", profile, std::to_string(verifyEvery)});
  }

  static Result<std::unique_ptr<ReceiverProcess>> spawn(std::vector<std::string> args) {
    ProcessOptions options;
    options.program = args[0];
    options.args.assign(args.begin() + 1, args.end());
    options.in = ProcessOptions::Stdin::Pipe;
    options.err = ProcessOptions::Stderr::Inherit;
    // The end of its input stops the receiver; it is killed if it has not ended a second later.
    options.exitGrace = 1s;
    auto started = Process::start(Context::root(), std::move(options));
    if (!started) return makeError("cannot start " + args[0] + ": " + started.error().message);
    auto p = std::make_unique<ReceiverProcess>();
    p->process_ = std::move(*started);
    p->name_ = std::filesystem::path(args[0]).filename().string();
    if (args.size() > 1 && args[1] == "--receiver") p->name_ = "the receiver";
    return p;
  }
  ReceiverProcess() = default;
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  void send(const nlohmann::json& j) {
    std::lock_guard lock(mu_);
    std::string line = j.dump() + "\n";
    std::size_t at = 0;
    while (at < line.size()) {
      ssize_t n = ::write(process_.stdinFd(), line.data() + at, line.size() - at);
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
      if (left <= 0ms) return makeError(name_ + " did not answer");
      pollfd p{process_.stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(process_.stdoutFd(), buf, sizeof buf);
      if (n <= 0) return makeError(name_ + " exited");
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
  Process process_;
  std::mutex mu_;
  std::string buffer_;
  std::string name_;  // the program, for messages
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
  // The CPU time of each pacer wait and of each frame: two reads of the thread's CPU clock per
  // wait, each a system call, which the product does not make. Off where the whole process's
  // CPU is the figure.
  bool timeEachWait = true;
  // The peak RSS from just before the connection (the session's own, with rssBefore); off: the
  // whole process's peak, as for the other senders of the side by side.
  bool sessionPeak = true;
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
  std::uint64_t receivedBytes = 0;   // RTP bytes after SRTP, at the receiver
  std::uint64_t receivedFrames = 0;  // marker bits seen at the receiver
  std::uint64_t wholeFrames = 0;     // frames none of whose packets was lost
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

// What the replay's receiver saw. Each datagram carries a sequence number (in the RTP
// timestamp's place) and the marker bit on the last datagram of each frame, so packets lost
// and whole frames are counted as the stream receiver counts them.
struct ReplayCounts {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;       // datagrams with the marker bit
  std::uint64_t wholeFrames = 0;  // frames none of whose datagrams was lost
  std::int64_t lost = 0;
};

struct ReplayResult {
  double threadCpu = 0;   // CPU seconds of the sending thread
  double processCpu = 0;  // CPU seconds of the sending process (getrusage)
  double wall = 0;
  std::uint64_t datagrams = 0;         // handed to the kernel
  std::uint64_t sendCalls = 0;         // sendDatagrams calls
  std::int64_t timedWaits = 0;         // the frames' sleeps and the waits between bursts
  std::optional<ReplayCounts> counts;  // empty when the receiver did not report
};

// The replay's receiving process: sleeps in recv, counts what arrives, and writes its counts
// to `report` when a one-byte datagram ends the replay.
[[noreturn]] void replayReceiver(int rx, int report) {
  ReplayCounts c;
  std::uint64_t first = 0;
  std::uint64_t highest = 0;
  std::uint64_t frameStart = 0;
  std::uint64_t framePackets = 0;
  std::array<unsigned char, 2048> buf;
  for (;;) {
    const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
    if (n == 1) break;
    if (n < 8) continue;
    const std::uint64_t seq = (std::uint64_t{buf[4]} << 24) | (std::uint64_t{buf[5]} << 16) |
                              (std::uint64_t{buf[6]} << 8) | std::uint64_t{buf[7]};
    if (c.packets == 0) first = seq;
    highest = std::max(highest, seq);
    ++c.packets;
    c.bytes += static_cast<std::uint64_t>(n);
    ++framePackets;
    if ((buf[1] & 0x80) != 0) {
      ++c.frames;
      if (seq + 1 - frameStart == framePackets) ++c.wholeFrames;
      frameStart = seq + 1;
      framePackets = 0;
    }
  }
  c.lost = c.packets == 0 ? 0
                          : static_cast<std::int64_t>(highest - first + 1) -
                                static_cast<std::int64_t>(c.packets);
  const bool written = ::write(report, &c, sizeof c) == static_cast<ssize_t>(sizeof c);
  _exit(written ? 0 : 1);
}

// The kernel's share of a real-time run, replayed without the stack: the run's packets (of
// `datagramSize` bytes) in the same number of bursts (one per pacer wake plus one at the end of
// each frame), sent as the path sends them (sendDatagrams), each frame's bursts spread over the
// pacer's share of the frame interval with timed waits between them, to a socket read by
// another process that sleeps in recv (as the receiver does, so each burst pays for waking it).
// With no waits, each frame is one burst at its start: a sender that does not pace. The
// loopback receive path is charged to the sending thread, as in the run.
ReplayResult replayFloor(std::int64_t frames, std::uint64_t packets, std::int64_t waits,
                         std::chrono::nanoseconds frameDuration, std::size_t datagramSize = 1216) {
  ReplayResult result;
  if (frames <= 0 || packets == 0) return result;
  datagramSize = std::clamp<std::size_t>(datagramSize, 12, 1500);
  const int buffer = 4 << 20;
  auto pair = loopbackPair();
  auto report = makePipe();
  if (!pair || ::setsockopt(pair->rx.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
      !report) {
    return result;
  }
  UniqueFd reportIn = std::move(report->read);
  UniqueFd reportOut = std::move(report->write);
  const int rx = pair->rx.get();
  const int tx = pair->tx.get();
  const pid_t child = ::fork();
  if (child == 0) replayReceiver(rx, reportOut.get());
  if (child < 0) return result;
  FloorSchedule schedule(frames, packets, waits);
  std::vector<std::byte> storage(rtc::kUdpBatchDatagrams * datagramSize);
  std::vector<std::span<const std::byte>> views;
  for (std::size_t i = 0; i < rtc::kUdpBatchDatagrams; ++i) {
    std::span<std::byte> d(storage.data() + i * datagramSize, datagramSize);
    d[0] = std::byte{0x80};
    views.emplace_back(d);
  }
  std::uint32_t seq = 0;
  bool segmentation = true;
  auto ctx = Context::root();
  const auto start = Clock::now();
  const double c0 = threadCpuSeconds();
  const double p0 = cpuSeconds();
  for (std::int64_t f = 0; f < frames; ++f) {
    std::this_thread::sleep_until(start + frameDuration * f);
    ++result.timedWaits;
    const std::vector<std::size_t> sizes = schedule.next();
    const auto gap = std::chrono::nanoseconds(static_cast<std::int64_t>(
        0.8 * static_cast<double>(frameDuration.count()) / static_cast<double>(sizes.size())));
    for (std::size_t b = 0; b < sizes.size(); ++b) {
      const bool lastBurst = b + 1 == sizes.size();
      std::size_t n = sizes[b];
      while (n > 0) {
        const std::size_t chunk = std::min(n, views.size());
        for (std::size_t i = 0; i < chunk; ++i, ++seq) {
          std::byte* d = storage.data() + i * datagramSize;
          const bool marker = lastBurst && i + 1 == n;
          d[1] = std::byte{static_cast<unsigned char>(marker ? 0xe0 : 0x60)};
          d[4] = std::byte(seq >> 24);
          d[5] = std::byte((seq >> 16) & 0xff);
          d[6] = std::byte((seq >> 8) & 0xff);
          d[7] = std::byte(seq & 0xff);
        }
        const auto burst = std::span(views).first(chunk);
        ++result.sendCalls;
        const std::size_t sent = rtc::sendDatagrams(tx, nullptr, 0, burst, segmentation);
        result.datagrams += sent;
        if (sent == 0) break;
        n -= chunk;
      }
      if (!lastBurst) {
        (void)rtc::waitScreenPacket(ctx, gap);
        ++result.timedWaits;
      }
    }
  }
  result.threadCpu = threadCpuSeconds() - c0;
  result.processCpu = cpuSeconds() - p0;
  result.wall = std::chrono::duration<double>(Clock::now() - start).count();
  // The end: a one-byte datagram, answered with the receiver's counts once it has read
  // everything before it.
  const std::byte end{0};
  ReplayCounts counts;
  for (int attempt = 0; attempt < 20 && !result.counts; ++attempt) {
    (void)::send(tx, &end, 1, 0);
    pollfd p{reportIn.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 &&
        ::read(reportIn.get(), &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
      result.counts = counts;
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return result;
}

// CPU seconds of the sending thread for the replay of a real-time run (see replayFloor).
double replayKernelFloor(std::int64_t frames, std::uint64_t packets, std::int64_t waits,
                         std::chrono::nanoseconds frameDuration) {
  return replayFloor(frames, packets, waits, frameDuration).threadCpu;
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
  if (o.sessionPeak) resetPeakRss();
  r.rssBefore = statusMiB("VmRSS");
  auto waits = std::make_shared<PacerWaits>();
  std::atomic<std::uint64_t> generation{0};
  rtc::MediaPeerConnectionOptions options;
  options.localAddresses = {"127.0.0.1"};
  options.loopbackOnly = true;
  options.pacingWait = [waits, timed = o.timeEachWait](const Context& ctx,
                                                       std::chrono::nanoseconds d) -> Status {
    auto t0 = Clock::now();
    waits->lastDeadlineNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>((t0 + d).time_since_epoch()).count();
    const double c0 = timed ? threadCpuSeconds() : 0;
    Status st = rtc::waitScreenPacket(ctx, d);
    if (timed) waits->cpuNs += static_cast<std::int64_t>((threadCpuSeconds() - c0) * 1e9);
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
    const double c0 = o.timeEachWait ? threadCpuSeconds() : 0;
    const auto t0 = Clock::now();
    Status w = (*track)->WriteSample({std::move(*frame), frameDuration});
    const auto t1 = Clock::now();
    if (o.timeEachWait) {
      r.cpuUs.push_back((threadCpuSeconds() - c0) * 1e6 -
                        static_cast<double>(waits->cpuNs.load() - waitCpuBefore) / 1e3);
    }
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
    r.receivedBytes = stats->value("bytes", std::uint64_t{0});
    r.receivedFrames = stats->value("frames", std::uint64_t{0});
    r.wholeFrames = stats->value("whole_frames", std::uint64_t{0});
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
  ProcessOptions options;
  options.program = self;
  options.args = {"--exact", name, "--media", mediaDir};
  if (quick) options.args.push_back("--quick");
  options.out = ProcessOptions::Stdout::Inherit;
  options.err = ProcessOptions::Stderr::Inherit;
  std::cout.flush();
  auto child = Process::start(Context::root(), std::move(options));
  if (!child) return false;
  auto status = child->wait();
  return status && !status->signaled() && status->code == 0;
}

// The recorded streams, encoded into `mediaDir` unless they are there already. Streams of 1 s
// (50 Mbit/s) or 2 s: sent in loops, long enough to hold several key frames.
Result<std::vector<StreamFile>> makeStreams(const std::string& mediaDir) {
  std::error_code ec;
  std::filesystem::create_directories(mediaDir, ec);
  if (ec) return makeError("cannot make " + mediaDir + ": " + ec.message());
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
    if (!makeStream(s)) return makeError("ffmpeg could not encode " + s.label());
  }
  return streams;
}

int runSender(const std::string& self, const std::string& mediaDir, bool quick,
              const std::string& only, bool exact) {
  auto made = makeStreams(mediaDir);
  if (!made) {
    std::cerr << "stream_bench: " << made.error().message << "\n";
    return 1;
  }
  const std::vector<StreamFile>& streams = *made;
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

// ---- side by side: our sender in process and in the core, a pion sender and the floor ------
//
// stream_bench --versus [--quick] [--runs N] [--pion-sender PATH] [--core-sender PATH --core
// PATH]: the 1080p30 8 Mbit/s streams sent at real time, in rounds (3 unless told; 1 with
// --quick), each round running the senders one after the other, each from a process of its own,
// to the same receiver:
//   ours   the product's path in this program (runStream at real time, the pacer at the
//          stream's bitrate);
//   core   the real kelto-desk-core, run by core_sender.mjs with --replay-encoder as its ffmpeg,
//          answering the receiver's offer through the local signalling service;
//   floor  replayFloor with ours' frames, packets, mean datagram size and pacer wakes: the
//          kernel's work for the same schedule, and nothing else; then what its system calls
//          cost alone (measureKernelFloor);
//   pion   the pion v3 program of bench/stream/pion_sender (no pacing), answering the
//          receiver's offer through this program;
//   floor_unpaced  the same replay with pion's frames and packets, one burst per frame.
// Each run prints one {"type":"versus",...} line, read by the parent, which reports the
// medians of the rounds and of the ratios taken within each round.

// The GCM tag each SRTP packet carries beyond the RTP bytes the receiver counts.
constexpr std::uint64_t kGcmTagBytes = 16;

nlohmann::json versusLine(const std::string& sender, double cpu, double wall, double peakRss,
                          std::uint64_t framesSent, std::uint64_t packetsSent,
                          std::uint64_t receivedPackets, std::uint64_t receivedBytes,
                          std::uint64_t frames, std::uint64_t wholeFrames, std::int64_t lost,
                          std::int64_t waits) {
  return {{"type", "versus"},
          {"sender", sender},
          {"cpu", cpu},
          {"wall", wall},
          {"peak_rss_mib", peakRss},
          {"frames_sent", framesSent},
          {"packets_sent", packetsSent},
          {"received_packets", receivedPackets},
          {"received_bytes", receivedBytes},
          {"frames", frames},
          {"whole_frames", wholeFrames},
          {"lost", std::max<std::int64_t>(lost, 0)},
          {"waits", waits}};
}

int versusOurs(const std::string& self, const StreamFile& s, std::chrono::milliseconds window) {
  RunOptions o;
  o.realtime = true;
  o.profile = SrtpProfile::AeadAes128Gcm;
  o.duration = window;
  o.timeEachWait = false;
  o.sessionPeak = false;
  RunResult r = runStream(self, s, o);
  if (!r.ok) {
    std::cerr << "stream_bench: ours, " << s.label() << ": " << r.error << "\n";
    return 1;
  }
  if (r.failedPackets + r.writeErrors > 0) {
    std::cerr << "stream_bench: ours, " << s.label() << ": " << r.failedPackets
              << " packets not sent, " << r.writeErrors << " failed writes\n";
  }
  std::cout << versusLine("ours", r.cpu, r.wall, r.peakRss, r.frames, r.sentPackets, r.received,
                          r.receivedBytes, r.receivedFrames, r.wholeFrames, r.lost, r.waits)
                   .dump()
            << std::endl;
  return 0;
}

// A sender in a program of its own, signalled through this program: pion's (pion_sender) or the
// real kelto-desk-core driven by core_sender.mjs. Both speak the same JSON lines: the offer in;
// the answer, candidates and {"type":"done",...} (their CPU, wall time, peak RSS and frames over
// the window) out.
int versusExternal(const std::string& self, const std::string& kind, const StreamFile& s,
                   std::chrono::milliseconds window, std::vector<std::string> argv) {
  auto fail = [&](const std::string& why) {
    std::cerr << "stream_bench: " << kind << ", " << s.label() << ": " << why << "\n";
    return 1;
  };
  auto receiver = ReceiverProcess::start(self, "gcm", 1);
  if (!receiver) return fail(receiver.error().message);
  auto& rx = **receiver;
  auto offer = rx.receiveType("offer", 10s);
  if (!offer) return fail(offer.error().message);
  for (const std::string& a : {std::string("-codec"), s.codec, std::string("-file"), s.path,
                               std::string("-fps"), std::to_string(s.fps), std::string("-seconds"),
                               std::to_string(std::chrono::duration<double>(window).count())}) {
    argv.push_back(a);
  }
  auto sender = ReceiverProcess::spawn(std::move(argv));
  if (!sender) return fail(sender.error().message);
  auto& tx = **sender;
  tx.send({{"type", "offer"}, {"sdp", offer->value("sdp", "")}});
  // The signalling from the sender to the receiver, until the sender has streamed the window.
  const auto deadline = Clock::now() + window + 60s;
  nlohmann::json done;
  while (done.is_null()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return fail("the sender did not finish");
    auto line = tx.receive(left);
    if (!line) return fail(line.error().message);
    const std::string type = line->value("type", "");
    if (type == "answer") {
      rx.send({{"type", "answer"}, {"sdp", line->value("sdp", "")}});
    } else if (type == "candidate") {
      rx.send({{"type", "candidate"}, {"candidate", line->value("candidate", "")}});
    } else if (type == "error") {
      return fail(line->value("message", "error"));
    } else if (type == "done") {
      done = *line;
    }
  }
  // What arrived: asked until the count stops growing.
  nlohmann::json stats;
  std::uint64_t last = ~std::uint64_t{0};
  for (int i = 0; i < 50; ++i) {
    rx.send({{"type", "stats"}});
    auto st = rx.receiveType("stats", 5s);
    if (!st) return fail(st.error().message);
    stats = *st;
    const auto packets = stats.value("packets", std::uint64_t{0});
    if (packets == last) break;
    last = packets;
    std::this_thread::sleep_for(100ms);
  }
  tx.send({{"type", "close"}});
  rx.send({{"type", "close"}});
  const auto received = stats.value("packets", std::uint64_t{0});
  const auto lost = stats.value("lost", std::int64_t{0});
  if (done.value("write_errors", 0) > 0) {
    std::cerr << "stream_bench: " << kind << ", " << s.label() << ": "
              << done.value("write_errors", 0) << " failed writes\n";
  }
  if (kind == "pion") {
    std::cerr << "  pion held " << done.value("held_bytes", 0) << " bytes of stream in memory\n";
  }
  std::cout << versusLine(
                   kind, done.value("cpu_seconds", 0.0), done.value("wall_seconds", 0.0),
                   done.value("peak_rss_kib", 0.0) / 1024.0, done.value("frames", std::uint64_t{0}),
                   received + static_cast<std::uint64_t>(std::max<std::int64_t>(lost, 0)), received,
                   stats.value("bytes", std::uint64_t{0}), stats.value("frames", std::uint64_t{0}),
                   stats.value("whole_frames", std::uint64_t{0}), lost, 0)
                   .dump()
            << std::endl;
  return 0;
}

int versusFloor(const std::string& sender, std::int64_t frames, std::uint64_t packets,
                std::int64_t waits, int fps, std::size_t datagramSize) {
  ReplayResult r =
      replayFloor(frames, packets, waits, std::chrono::nanoseconds(1000000000 / fps), datagramSize);
  if (!r.counts) {
    std::cerr << "stream_bench: " << sender << ": the replay's receiver did not report\n";
    return 1;
  }
  // The replay's system calls at what each costs alone, measured after it in this process: a
  // loopback send of one datagram, and a timed wait of 1 ms (stream_kernel_*).
  const KernelFloor kernel = measureKernelFloor();
  const ReplayCounts& c = *r.counts;
  // The receiver counts datagram bytes; the streams' receiver counts RTP bytes, without the tag.
  auto line =
      versusLine(sender, r.processCpu, r.wall, peakRssMiB(), static_cast<std::uint64_t>(frames),
                 packets, c.packets, c.bytes - std::min(c.bytes, c.packets * kGcmTagBytes),
                 c.frames, c.wholeFrames, c.lost, waits);
  line["syscall_cpu"] = static_cast<double>(r.datagrams) * kernel.udpSend +
                        static_cast<double>(r.timedWaits) * kernel.timedWait;
  line["datagrams"] = r.datagrams;
  line["send_calls"] = r.sendCalls;
  line["timed_waits"] = r.timedWaits;
  line["kernel_udp_send_us"] = kernel.udpSend * 1e6;
  line["kernel_timed_wait_us"] = kernel.timedWait * 1e6;
  std::cout << line.dump() << std::endl;
  return 0;
}

// Runs this program again with `args` and returns its {"type":"versus"} line.
Result<nlohmann::json> versusChild(const std::string& self, std::vector<std::string> args) {
  ProcessOptions options;
  options.program = self;
  options.args = {"--versus-run"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.err = ProcessOptions::Stderr::Inherit;
  auto child = Process::start(Context::root(), std::move(options));
  if (!child) return makeError("cannot start " + self + ": " + child.error().message);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  if (!status) return makeError("lost the run's process: " + status.error().message);
  if (status->signaled() || status->code != 0) return makeError("the run failed");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "versus") return j;
  }
  return makeError("the run reported nothing");
}

struct VersusFigures {
  double cpuPerGb = 0;
  double cpuPercent = 0;
  double peakRss = 0;
  double framesSent = 0;
  double wholeFrames = 0;
  double frames = 0;
  double packetsSent = 0;
  double lost = 0;
  double syscallCpuPerGb = 0;  // the floor: its system calls at their cost alone
  double kernelSendUs = 0;     // the floor: a lone loopback send, CPU us
  double kernelWaitUs = 0;     // the floor: a lone 1 ms timed wait, CPU us
};

VersusFigures versusFigures(const nlohmann::json& j) {
  VersusFigures f;
  const double cpu = j.value("cpu", 0.0);
  const double wall = j.value("wall", 0.0);
  const double gb = static_cast<double>(j.value("received_bytes", std::uint64_t{0})) / 1e9;
  f.cpuPerGb = gb > 0 ? cpu / gb : 0;
  f.cpuPercent = wall > 0 ? 100.0 * cpu / wall : 0;
  f.peakRss = j.value("peak_rss_mib", 0.0);
  f.framesSent = static_cast<double>(j.value("frames_sent", std::uint64_t{0}));
  f.wholeFrames = static_cast<double>(j.value("whole_frames", std::uint64_t{0}));
  f.frames = static_cast<double>(j.value("frames", std::uint64_t{0}));
  f.packetsSent = static_cast<double>(j.value("packets_sent", std::uint64_t{0}));
  f.lost = static_cast<double>(j.value("lost", std::int64_t{0}));
  f.syscallCpuPerGb = gb > 0 ? j.value("syscall_cpu", 0.0) / gb : 0;
  f.kernelSendUs = j.value("kernel_udp_send_us", 0.0);
  f.kernelWaitUs = j.value("kernel_timed_wait_us", 0.0);
  return f;
}

std::string loadAverage() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// The mean RTP packet a run delivered, with the tag it carried on the wire.
std::size_t wireDatagram(const nlohmann::json& j) {
  const auto packets = j.value("received_packets", std::uint64_t{0});
  if (packets == 0) return 1216;
  return static_cast<std::size_t>(j.value("received_bytes", std::uint64_t{0}) / packets +
                                  kGcmTagBytes);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Where the side by side finds the programs beside this one.
struct VersusPrograms {
  std::string pionSender;  // empty: no pion column
  std::string coreSender;  // core_sender.mjs; empty: no core column
  std::string core;        // the kelto-desk-core it runs
};

int runVersus(const std::string& self, const std::string& mediaDir, bool quick, int runs,
              const VersusPrograms& programs) {
  auto made = makeStreams(mediaDir);
  if (!made) {
    std::cerr << "stream_bench: " << made.error().message << "\n";
    return 1;
  }
  const auto window = quick ? 5000ms : 30000ms;
  const std::string ms = std::to_string(window.count());
  if (programs.pionSender.empty()) {
    std::cerr << "stream_bench: no pion sender given (--pion-sender): no pion column\n";
  }
  if (programs.coreSender.empty() || programs.core.empty()) {
    std::cerr << "stream_bench: no core given (--core-sender, --core): no core column\n";
  }
  // The columns, in the order they run in each round.
  const std::vector<std::string> senders = {"ours", "core", "floor", "pion", "floor_unpaced"};
  int failures = 0;
  for (const auto& s : *made) {
    if (s.kbps != 8000 || s.fps != 30) continue;
    const std::string name = "versus_" + s.label();
    std::cerr << "stream_bench: " << name << ", " << runs << " rounds of " << window.count() / 1000
              << " s windows, load average " << loadAverage() << "\n";
    // rounds[i][sender]: one side-by-side round.
    std::vector<std::map<std::string, VersusFigures>> rounds;
    for (int round = 0; round < runs; ++round) {
      std::map<std::string, VersusFigures> got;
      auto run = [&](const std::string& sender,
                     std::vector<std::string> args) -> std::optional<nlohmann::json> {
        auto j = versusChild(self, std::move(args));
        if (!j) {
          std::cerr << "stream_bench: " << name << " " << sender << ": " << j.error().message
                    << "\n";
          ++failures;
          return std::nullopt;
        }
        got[sender] = versusFigures(*j);
        return *j;
      };
      auto floorOf = [&](const std::string& sender, const nlohmann::json& from,
                         std::int64_t waits) {
        (void)run(sender, {sender, std::to_string(from.value("frames_sent", 0)),
                           std::to_string(from.value("packets_sent", 0)), std::to_string(waits),
                           std::to_string(s.fps), std::to_string(wireDatagram(from))});
      };
      auto ours = run("ours", {"ours", s.label(), ms, mediaDir});
      if (!programs.coreSender.empty() && !programs.core.empty()) {
        (void)run("core",
                  {"external", "core", s.label(), ms, mediaDir, programs.coreSender, "-core",
                   programs.core, "-replay", self, "-kbps", std::to_string(s.kbps)});
      }
      if (ours) floorOf("floor", *ours, ours->value("waits", std::int64_t{0}));
      if (!programs.pionSender.empty()) {
        auto pion = run("pion", {"external", "pion", s.label(), ms, mediaDir, programs.pionSender});
        if (pion) floorOf("floor_unpaced", *pion, 0);
      }
      rounds.push_back(std::move(got));
    }

    struct Metric {
      std::string key;
      std::string label;
      std::string unit;
      double VersusFigures::*field;
      bool ratio;
      bool lowerIsBetter;
      bool figure = true;  // false: in the table only
    };
    const std::vector<Metric> metrics = {
        {"cpu_per_gb", "CPU s per delivered GB", "cpu s/GB", &VersusFigures::cpuPerGb, true, true},
        {"cpu_percent", "% of one core", "% of one core", &VersusFigures::cpuPercent, true, true},
        {"peak_rss", "peak RSS (VmHWM), MiB", "MiB", &VersusFigures::peakRss, false, true},
        {"frames_sent", "frames sent", "frames", &VersusFigures::framesSent, false, false},
        {"frames_delivered", "whole frames delivered", "frames", &VersusFigures::wholeFrames, false,
         false},
        {"frames_ended", "frame ends (marker) delivered", "frames", &VersusFigures::frames, false,
         false, false},
        {"packets_sent", "packets sent", "packets", &VersusFigures::packetsSent, false, true},
        {"packets_lost", "packets lost", "packets", &VersusFigures::lost, false, true},
    };
    // The value of a sender in one round, and the median over the rounds that have it.
    auto at = [](const std::map<std::string, VersusFigures>& round, const std::string& sender,
                 double VersusFigures::*field) -> std::optional<double> {
      auto it = round.find(sender);
      if (it == round.end()) return std::nullopt;
      return it->second.*field;
    };
    auto medianOf = [&](auto&& pick) -> std::optional<double> {
      std::vector<double> v;
      for (const auto& round : rounds) {
        if (auto x = pick(round)) v.push_back(*x);
      }
      if (v.empty()) return std::nullopt;
      return median(v);
    };
    auto valueOf = [&](const std::string& sender, double VersusFigures::*field) {
      return medianOf([&](const auto& round) { return at(round, sender, field); });
    };
    // Ratios are taken within each round (the senders side by side), then their median.
    auto ratioOf = [&](const std::string& a, const std::string& b, double VersusFigures::*fa,
                       double VersusFigures::*fb) {
      return medianOf([&](const auto& round) -> std::optional<double> {
        auto x = at(round, a, fa);
        auto y = at(round, b, fb);
        if (!x || !y || *y == 0) return std::nullopt;
        return *x / *y;
      });
    };
    struct Ratio {
      std::string key;
      std::string a;
      std::string b;
    };
    const std::vector<Ratio> ratios = {
        {"ours_over_floor", "ours", "floor"}, {"core_over_floor", "core", "floor"},
        {"core_over_ours", "core", "ours"},   {"pion_over_floor", "pion", "floor"},
        {"ours_over_pion", "ours", "pion"},   {"pion_over_floor_unpaced", "pion", "floor_unpaced"},
    };
    const std::string floorName = "floor: our schedule's datagrams and timed waits, nothing else";
    for (const auto& m : metrics) {
      if (!m.figure) continue;
      for (const auto& sender : senders) {
        auto v = valueOf(sender, m.field);
        if (!v) continue;
        Figure f{name + "_" + m.key + "_" + sender, *v, m.unit, std::nullopt, "", ""};
        f.lowerIsBetter = m.lowerIsBetter;
        const bool cpu = m.field == &VersusFigures::cpuPerGb;
        if (m.ratio) {
          if (sender == "ours" || sender == "core") {
            f.limit = valueOf("floor", m.field);
            f.limitName = floorName;
            if (cpu) f.target = "ratio <= 1.1";
          } else if (sender == "pion") {
            f.limit = valueOf("floor_unpaced", m.field);
            f.limitName = "floor: pion's datagrams, one burst per frame, nothing else";
          } else if (sender == "floor" && cpu) {
            f.limit = valueOf("floor", &VersusFigures::syscallCpuPerGb);
            f.limitName = "the floor's sends and timed waits at their cost alone (stream_kernel_*)";
            f.target = "ratio <= 1.2";
          }
          if (f.limit && *f.limit == 0) f.limit.reset();
        }
        report(f);
      }
      if (!m.ratio) continue;
      for (const auto& r : ratios) {
        if (auto x = ratioOf(r.a, r.b, m.field, m.field)) {
          report({name + "_" + m.key + "_" + r.key, *x, "x", std::nullopt, "", ""});
        }
      }
    }
    if (auto x =
            ratioOf("floor", "floor", &VersusFigures::cpuPerGb, &VersusFigures::syscallCpuPerGb)) {
      report({name + "_cpu_per_gb_floor_over_syscalls", *x, "x", std::nullopt, "", ""});
    }

    // The same as tables for people: each round, then the medians.
    auto cell = [](std::optional<double> v) {
      if (!v) return std::string("-");
      std::ostringstream o;
      if (*v == std::floor(*v) && std::abs(*v) < 1e12) {
        o << static_cast<long long>(*v);  // counts in full
      } else {
        o.precision(4);
        o << *v;
      }
      return o.str();
    };
    const std::vector<Ratio> shown = {ratios[0], ratios[1], ratios[3], ratios[5]};
    auto table = [&](const std::string& title, auto&& valueFor, auto&& ratioFor) {
      std::fprintf(stderr, "\n%s %s\n  %-30s", name.c_str(), title.c_str(), "");
      for (const auto& sender : senders)
        std::fprintf(stderr, " %10s", sender == "floor_unpaced" ? "unpaced" : sender.c_str());
      for (const auto& r : shown)
        std::fprintf(stderr, " %12s",
                     (r.a + "/" + (r.b == "floor_unpaced" ? "unpaced" : r.b)).c_str());
      std::fprintf(stderr, "\n");
      for (const auto& m : metrics) {
        std::fprintf(stderr, "  %-30s", m.label.c_str());
        for (const auto& sender : senders)
          std::fprintf(stderr, " %10s", cell(valueFor(sender, m.field)).c_str());
        for (const auto& r : shown)
          std::fprintf(stderr, " %12s", m.ratio ? cell(ratioFor(r, m.field)).c_str() : "");
        std::fprintf(stderr, "\n");
      }
      std::fprintf(stderr, "  %-30s %10s %10s %10s   (a send %s us, a timed wait %s us)\n",
                   "floor's system calls, CPU s/GB", "", "",
                   cell(valueFor("floor", &VersusFigures::syscallCpuPerGb)).c_str(),
                   cell(valueFor("floor", &VersusFigures::kernelSendUs)).c_str(),
                   cell(valueFor("floor", &VersusFigures::kernelWaitUs)).c_str());
    };
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      const auto& round = rounds[i];
      table(
          "round " + std::to_string(i + 1),
          [&](const std::string& sender, double VersusFigures::*f) { return at(round, sender, f); },
          [&](const Ratio& r, double VersusFigures::*f) -> std::optional<double> {
            auto x = at(round, r.a, f);
            auto y = at(round, r.b, f);
            if (!x || !y || *y == 0) return std::nullopt;
            return *x / *y;
          });
    }
    table("median of " + std::to_string(rounds.size()) + " rounds (" +
              std::to_string(window.count() / 1000) +
              " s windows; load average after: " + loadAverage() + ")",
          valueOf,
          [&](const Ratio& r, double VersusFigures::*f) { return ratioOf(r.a, r.b, f, f); });
    std::fprintf(stderr, "\n");
  }
  return failures == 0 ? 0 : 1;
}

// ---- the encoder stand-in of the core's runs -----------------------------------------------
//
// stream_bench --replay-encoder CODEC FILE FPS FRAMES NOTES: what core_sender.mjs gives the real
// kelto-desk-core as its ffmpeg (the core's arguments follow and are ignored). It writes FRAMES
// frames of the recorded stream to standard output at FPS, timed from the first, once the file
// NOTES.go exists (the driver makes it when the core shows the connection up): IVF with the
// file's header for VP8, Annex B for H.264 with access unit delimiters after the last frame, which
// end that access unit for the core's reader. The CPU time and peak RSS (VmHWM) of its parent, the
// core, are read just before the first frame and one frame interval after the last, and written to
// NOTES as {"cpu_seconds","wall_seconds","peak_rss_kib","frames"}. Then it writes nothing more
// until the core closes the pipe or ends. Started again in the same run (NOTES or NOTES.started
// exists), it writes nothing at all.

// utime + stime of a process in seconds (clock ticks: 10 ms steps), and its VmHWM in KiB.
std::optional<std::pair<double, double>> processCpuAndPeak(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statIn(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statIn)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  std::ifstream statusIn(dir + "/status");
  double hwm = 0;
  for (std::string line; std::getline(statusIn, line);) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6));
  }
  return std::pair{ticks / static_cast<double>(sysconf(_SC_CLK_TCK)), hwm};
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits, writing nothing, until the parent has gone or the pipe is closed.
int idleEncoder(pid_t parent) {
  for (;;) {
    if (::getppid() != parent) return 0;
    pollfd p{STDOUT_FILENO, 0, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return 0;
  }
}

int replayEncoder(const std::vector<std::string>& args) {
  if (args.size() < 5) {
    std::cerr << "usage: stream_bench --replay-encoder CODEC FILE FPS FRAMES NOTES [...]\n";
    return 2;
  }
  const pid_t parent = ::getppid();
  StreamFile s{args[0], 0, std::stoi(args[2]), 0, args[1]};
  const long frames = std::stol(args[3]);
  const std::string notes = args[4];
  if (std::filesystem::exists(notes) || std::filesystem::exists(notes + ".started")) {
    std::cerr << "stream_bench: the encoder was started again; it writes nothing\n";
    return idleEncoder(parent);
  }
  std::ofstream(notes + ".started") << "";
  if (s.fps <= 0 || frames <= 0) return 2;
  // The window opens when the driver has seen the connection up (NOTES.go): frames the core
  // reads before that are not sent.
  while (!std::filesystem::exists(notes + ".go")) {
    if (::getppid() != parent) return 0;
    std::this_thread::sleep_for(2ms);
  }
  LoopingSource source(s);
  const int out = STDOUT_FILENO;
  if (s.codec == "vp8") {
    std::array<char, 32> header{};
    std::ifstream in(s.path, std::ios::binary);
    if (!in.read(header.data(), header.size())) {
      std::cerr << "stream_bench: cannot read the IVF header of " << s.path << "\n";
      return 1;
    }
    if (!writeAll(out, header.data(), header.size())) return 1;
  }
  const auto interval = std::chrono::nanoseconds(1000000000 / s.fps);
  auto before = processCpuAndPeak(parent);
  const auto start = Clock::now();
  for (long i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + interval * i);
    auto frame = source.next();
    if (!frame) {
      std::cerr << "stream_bench: " << frame.error().message << "\n";
      return 1;
    }
    if (s.codec == "vp8") {
      std::array<unsigned char, 12> h{};
      const auto size = static_cast<std::uint32_t>(frame->size());
      for (int b = 0; b < 4; ++b)
        h[static_cast<std::size_t>(b)] = static_cast<unsigned char>(size >> (8 * b));
      for (int b = 0; b < 8; ++b)
        h[static_cast<std::size_t>(4 + b)] =
            static_cast<unsigned char>(static_cast<std::uint64_t>(i) >> (8 * b));
      if (!writeAll(out, h.data(), h.size())) return 1;
    }
    if (!writeAll(out, frame->data(), frame->size())) return 1;
  }
  if (s.codec != "vp8") {
    // Two delimiters: the reader ends a NAL unit at the next start code.
    static constexpr unsigned char kDelimiter[] = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x09, 0xf0};
    if (!writeAll(out, kDelimiter, sizeof kDelimiter)) return 1;
  }
  std::this_thread::sleep_until(start + interval * frames);
  auto after = processCpuAndPeak(parent);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!before || !after) {
    std::cerr << "stream_bench: cannot read the core's /proc entries\n";
    return 1;
  }
  nlohmann::json j{{"cpu_seconds", after->first - before->first},
                   {"wall_seconds", wall},
                   {"peak_rss_kib", after->second},
                   {"frames", frames}};
  { std::ofstream(notes + ".part") << j.dump() << "\n"; }
  std::filesystem::rename(notes + ".part", notes);
  return idleEncoder(parent);
}

// One run of the side by side, in this process: ours LABEL MS MEDIA, external KIND LABEL MS
// MEDIA PROGRAM [ARG...], or floor|floor_unpaced FRAMES PACKETS WAITS FPS DATAGRAM-SIZE.
int versusRun(const std::string& self, const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& kind = args[0];
  if ((kind == "floor" || kind == "floor_unpaced") && args.size() == 6) {
    return versusFloor(kind, std::stoll(args[1]), std::stoull(args[2]), std::stoll(args[3]),
                       std::stoi(args[4]), std::stoul(args[5]));
  }
  const bool external = kind == "external" && args.size() >= 6;
  if ((kind == "ours" && args.size() == 4) || external) {
    const std::size_t at = external ? 1 : 0;  // the label's place, less one
    auto made = makeStreams(args[at + 3]);
    if (!made) {
      std::cerr << "stream_bench: " << made.error().message << "\n";
      return 1;
    }
    const std::chrono::milliseconds window(std::stoll(args[at + 2]));
    for (const auto& s : *made) {
      if (s.label() != args[at + 1]) continue;
      if (!external) return versusOurs(self, s, window);
      return versusExternal(self, args[1], s, window, {args.begin() + 5, args.end()});
    }
    std::cerr << "stream_bench: no stream " << args[at + 1] << "\n";
    return 1;
  }
  std::cerr << "stream_bench: bad --versus-run arguments\n";
  return 2;
}

}  // namespace
}  // namespace kelto::bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "--receiver") {
    return kelto::bench::runReceiver(args[1].c_str(),
                                     args.size() == 3 ? std::atoi(args[2].c_str()) : 1);
  }
  std::signal(SIGPIPE, SIG_IGN);
  const auto found = kelto::executablePath();
  if (!found) {
    std::cerr << "stream_bench: " << found.error().message << "\n";
    return 1;
  }
  const std::filesystem::path self = *found;
  if (!args.empty() && args[0] == "--replay-encoder") {
    return kelto::bench::replayEncoder({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "--versus-run") {
    return kelto::bench::versusRun(self.string(), {args.begin() + 1, args.end()});
  }
  bool quick = false;
  bool exact = false;
  bool versus = false;
  kelto::bench::VersusPrograms programs;
  int runs = 0;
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
    } else if (args[i] == "--versus") {
      versus = true;
    } else if (args[i] == "--pion-sender" && i + 1 < args.size()) {
      programs.pionSender = args[++i];
    } else if (args[i] == "--core-sender" && i + 1 < args.size()) {
      programs.coreSender = args[++i];
    } else if (args[i] == "--core" && i + 1 < args.size()) {
      programs.core = args[++i];
    } else if (args[i] == "--runs" && i + 1 < args.size()) {
      runs = std::atoi(args[++i].c_str());
    } else {
      std::cerr << "usage: stream_bench [--quick] [--only NAME-PART] [--media DIR]\n"
                   "       stream_bench --versus [--quick] [--runs N] [--pion-sender PATH]\n"
                   "                    [--core-sender PATH --core PATH] [--media DIR]\n";
      return 2;
    }
  }
  if (versus) {
    // Three rounds, one for a smoke test, unless told.
    if (runs <= 0) runs = quick ? 1 : 3;
    return kelto::bench::runVersus(self.string(), media, quick, runs, programs);
  }
  return kelto::bench::runSender(self.string(), media, quick, only, exact);
}
