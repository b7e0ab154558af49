// The sending path of the screen video per packet: packetize (VP8 or H.264) → interceptors
// (NACK history, sender-report counting, the screen pacer with abs-send-time stamping) →
// marshal → SRTP protect, as the sample track runs it. The pacer's waits advance its clock
// instead of sleeping, so the figure is CPU cost, not pacing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>

#include "rtc/media/media_peer_connection.h"
#include "rtc/media/nack.h"
#include "rtc/media/rtcp_reports.h"
#include "rtc/media/screen_pacing.h"
#include "rtc/transport/srtp_session.h"

using namespace kelto;
using namespace kelto::rtc;

namespace {

// Marshals and protects each packet, as the transport does before sending it.
class SrtpWriter final : public RtpWriter {
 public:
  explicit SrtpWriter(SrtpProfile profile) {
    // An arbitrary fixed fill will do as keying material: nothing here decrypts the output, only
    // the cost of protecting it counts.
    std::vector<std::uint8_t> material(SrtpSession::keyingMaterialSize(profile), 0x5a);
    session_ = SrtpSession::create(profile, material, true).value();
  }
  // Both counters move only after a successful protect, so a failed packet surfaces as an error
  // and not in the rates. The size added and returned is the one the packet has after protection.
  Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p, RtpAttributes&) override {
    auto packet = marshalRtp(h, p);
    if (!session_->protectRtp(packet)) return makeError("protect failed");
    bytes += packet.size();
    ++packets;
    return packet.size();
  }
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;

 private:
  std::unique_ptr<SrtpSession> session_;
};

// Payload-free sink: what packetizing alone costs.
class NullWriter final : public RtpWriter {
 public:
  Result<std::size_t> write(const RtpHeader&, const RtpPayload& p, RtpAttributes&) override {
    ++packets;
    return p.size();
  }
  std::uint64_t packets = 0;
};

// Builds a synthetic Annex B access unit, the same on each call because the seed is fixed. Setting
// the low bit keeps each random byte nonzero, so no start code can turn up by chance in the body
// and the number of NAL units stays as the head lays it out. The size must be at least 21, the
// length of the head copied over the front.
std::vector<std::uint8_t> h264Frame(std::size_t size) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> f(size);
  for (auto& b : f)
    b = static_cast<std::uint8_t>(rng() | 1);
  const std::uint8_t head[] = {0, 0,    0,    1,    0x67, 0x42, 0xc0, 0x1f, 0, 0,   0,
                               1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1, 0x65};
  std::copy(std::begin(head), std::end(head), f.begin());
  return f;
}

// Joins track, interceptor chain and sink around one simulated clock. The callbacks capture this,
// so a Rig must stay where it was built; the atomic member already rules out copying and moving.
// The clock and generation are declared before chain and track, so they outlive them at
// destruction.
struct Rig {
  std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
  std::atomic<std::uint64_t> generation{0};
  std::unique_ptr<InterceptorChain> chain;
  std::shared_ptr<LocalSampleTrack> track;

  template <class Sink>
  Rig(const char* mime, std::shared_ptr<Sink> sink, bool interceptors) {
    InterceptorRegistry registry;
    if (interceptors) {
      registry.add(std::make_shared<screenPacingFactory>(
          1000000, [] { return std::int64_t{0}; }, [this] { return generation.load(); },
          [this] { return now; },
          [this](const Context&, std::chrono::nanoseconds d) -> Status {
            // The wait returns at once with the clock moved on by d, so the pacer finds the time
            // gone by when it next looks. The sender reports read the same clock.
            now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
            return {};
          }));
      registry.add(std::make_shared<FunctionInterceptorFactory>(
          []() -> Result<std::unique_ptr<Interceptor>> {
            return std::unique_ptr<Interceptor>(std::make_unique<NackResponderInterceptor>());
          }));
      registry.add(std::make_shared<FunctionInterceptorFactory>(
          [this]() -> Result<std::unique_ptr<Interceptor>> {
            return std::unique_ptr<Interceptor>(
                std::make_unique<SenderReportInterceptor>([this] { return now; }));
          }));
    }
    chain = registry.build("").value();
    StreamInfo info;
    info.ssrc = 1;
    info.mimeType = mime;
    info.clockRate = 90000;
    info.rtcpFeedback = {"nack", "nack pli"};
    info.headerExtensions = {{kAbsSendTimeUri, 2}};
    auto writer = chain->bindLocalStream(&info, sink);
    track = *newLocalSampleTrack({mime, 90000, 0, "", {}}, "video", "screen");
    // The SSRC has to be the one set in info above, under which the interceptors were bound.
    track->bind(1, 96, writer, 0, 0);
  }
};

template <class Sink>
void run(benchmark::State& state, const char* mime, bool interceptors, std::shared_ptr<Sink> sink) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Rig rig(mime, sink, interceptors);
  auto frame = std::string_view(mime) == "video/H264" ? h264Frame(size)
                                                      : std::vector<std::uint8_t>(size, 0x42);
  for (auto _ : state) {
    // The streaming loop hands over a buffer it owns; making it is not part of the path.
    state.PauseTiming();
    // WriteSample takes the buffer by move, so each iteration needs a copy of its own.
    media::ByteBuffer b(frame.size());
    std::copy(frame.begin(), frame.end(), b.data());
    // Apart from this step only the pacer's waits move the clock; without it a frame would start
    // at the very instant the previous one ended.
    rig.now += std::chrono::seconds(1);
    state.ResumeTiming();
    if (!rig.track->WriteSample({std::move(b), std::chrono::milliseconds(33)})) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // Counts encoded frame bytes, without headers or tags: 10 iterations of 68 KiB make 696320
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["packets"] =
      benchmark::Counter(static_cast<double>(sink->packets), benchmark::Counter::kIsRate);
  // kIsRate divides by the elapsed time and kInvert turns the result over, so the value is in
  // seconds per packet: 60 packets in 15 us give 2.5e-7, which the console prints as 250n.
  state.counters["ns_per_packet"] =
      benchmark::Counter(static_cast<double>(sink->packets),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The library may call a benchmark function several times while it settles the iteration count; a
// new sink per call keeps the packet count to that call's iterations.
void BM_PacketizeVp8(benchmark::State& s) {
  run(s, "video/VP8", false, std::make_shared<NullWriter>());
}
void BM_PacketizeH264(benchmark::State& s) {
  run(s, "video/H264", false, std::make_shared<NullWriter>());
}
void BM_SendPathVp8Gcm(benchmark::State& s) {
  run(s, "video/VP8", true, std::make_shared<SrtpWriter>(SrtpProfile::AeadAes128Gcm));
}
void BM_SendPathH264Gcm(benchmark::State& s) {
  run(s, "video/H264", true, std::make_shared<SrtpWriter>(SrtpProfile::AeadAes128Gcm));
}
void BM_SendPathH264Cm(benchmark::State& s) {
  run(s, "video/H264", true, std::make_shared<SrtpWriter>(SrtpProfile::Aes128CmSha1_80));
}

}  // namespace

// 68 KiB: a typical 1080p frame of the readers' benchmark stream; 300 KiB: a large key frame.
BENCHMARK(BM_PacketizeVp8)->Arg(68 << 10)->Arg(300 << 10);
BENCHMARK(BM_PacketizeH264)->Arg(68 << 10)->Arg(300 << 10);
BENCHMARK(BM_SendPathVp8Gcm)->Arg(68 << 10)->Arg(300 << 10);
BENCHMARK(BM_SendPathH264Gcm)->Arg(68 << 10)->Arg(300 << 10);
BENCHMARK(BM_SendPathH264Cm)->Arg(68 << 10);

BENCHMARK_MAIN();
