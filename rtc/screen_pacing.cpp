#include "rtc/screen_pacing.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/precise_wait.h"
#include "media/codec.h"

namespace kelto::rtc {
namespace {

// Video of a known codec is paced; anything else passes straight through.
bool isPacedMime(std::string_view mime) {
  return media::codecFromMimeType(mime).has_value();
}

// Gives the permit back on every way out.
class PermitHold {
 public:
  explicit PermitHold(Chan<char>& permit) : permit_(permit) {}
  ~PermitHold() { (void)permit_.tryReceive(); }
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;

 private:
  Chan<char>& permit_;
};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Status waitScreenPacket(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.cancelled()) return kCanceled;
  if (d <= kScreenSpinWait) {
    // Near the top rate a wait is a few microseconds, less than putting the thread to sleep
    // and waking it costs: spin on the clock instead.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.cancelled()) return kCanceled;
      cpuRelax();
    }
    return {};
  }
  // Lateness the system adds to each wait (50 us of timer slack by default on Linux) would slow
  // the stream and delay its frames. It is a property of the calling (streaming) thread, asked
  // for once; refused, the waits run a little late, as they would without it.
  thread_local const bool precise = preferPreciseWakeups().ok();
  (void)precise;
  // A condition variable of the thread, woken by the context's stop token: no allocation per
  // wait.
  thread_local std::mutex mu;
  thread_local std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (cv.wait_for(lock, ctx.token(), d, [] { return false; }) || ctx.cancelled()) {
    return kCanceled;
  }
  return {};
}

Result<std::unique_ptr<Interceptor>> screenPacingFactory::newInterceptor(std::string_view) {
  int kbps = configuredKbps;
  if (kbps <= 0) kbps = kScreenDefaultKbps;
  if (kbps > kScreenMaxKbps) return makeError("invalid screen pacing bitrate");
  auto shared = std::make_shared<screenPacingInterceptor::Shared>();
  shared->configuredKbps = kbps;
  shared->targetKbps = targetKbps;
  shared->generation = generation;
  shared->now = now ? now : [] { return std::chrono::system_clock::now(); };
  shared->wait = wait ? wait : waitScreenPacket;
  shared->tokens = kScreenBucketBytes;
  shared->last = shared->now();
  return std::unique_ptr<Interceptor>(std::make_unique<screenPacingInterceptor>(shared));
}

double screenPacingInterceptor::Shared::rateBytesPerSecond() const {
  std::int64_t kbps = configuredKbps;
  if (targetKbps) {
    std::int64_t t = targetKbps();
    if (t > 0) kbps = std::min<std::int64_t>(kbps, t);
  }
  return static_cast<double>(kbps) * kScreenRateFactor;
}

double screenPacingInterceptor::Shared::refill() {
  auto t = now();
  double rate = rateBytesPerSecond();
  if (resentBytes.load(std::memory_order_relaxed) != 0) {
    tokens -= static_cast<double>(resentBytes.exchange(0, std::memory_order_relaxed));
  }
  if (t > last) {
    double secs = std::chrono::duration<double>(t - last).count();
    tokens = std::min(kScreenBucketBytes, tokens + secs * rate);
  }
  last = t;
  return rate;
}

void screenPacingInterceptor::Shared::giveBack(double cost) {
  tokens = std::min(kScreenBucketBytes, tokens + cost);
}

Status screenPacingInterceptor::Shared::reserve(double cost, const Context& streamCtx,
                                                const std::function<Status()>& check) {
  double rate = refill();
  tokens -= cost;
  while (tokens < 0) {
    if (Status s = check(); !s) {
      giveBack(cost);
      return s;
    }
    double ns = std::ceil(-tokens / rate * 1e9);
    std::chrono::nanoseconds d{1};
    if (std::isfinite(ns) && ns >= 1 && ns < 9.2e18) {
      d = std::min(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)), kScreenLongestWait);
    }
    if (Status s = wait(streamCtx, d); !s) {
      giveBack(cost);
      return s;
    }
    rate = refill();
  }
  return {};
}

screenPacingInterceptor::~screenPacingInterceptor() {
  (void)close();
}

std::shared_ptr<RtpWriter> screenPacingInterceptor::bindLocalStream(
    const StreamInfo* info, std::shared_ptr<RtpWriter> writer) {
  if (info == nullptr) return writer;
  if (!isPacedMime(info->mimeType)) return writer;
  int abs = 0;
  int playout = 0;
  for (const auto& e : info->headerExtensions) {
    if (e.id < 1 || e.id > 255) continue;
    if (e.uri == kAbsSendTimeUri && abs == 0) abs = e.id;
    if (e.uri == kPlayoutDelayUri && playout == 0) playout = e.id;
  }
  Context ctx = shared_->ctx.child();
  std::optional<Context> replaced;
  {
    std::lock_guard lock(shared_->streamsMu);
    auto [it, added] = shared_->streams.try_emplace(info->ssrc, ctx);
    if (!added) {
      replaced = std::exchange(it->second, ctx);
    }
  }
  if (replaced) replaced->cancel();
  return std::make_shared<StreamWriter>(shared_, ctx, abs, playout, std::move(writer));
}

void screenPacingInterceptor::unbindLocalStream(const StreamInfo& info) {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(shared_->streamsMu);
    auto it = shared_->streams.find(info.ssrc);
    if (it == shared_->streams.end()) return;
    ctx = std::move(it->second);
    shared_->streams.erase(it);
  }
  ctx->cancel();
}

Status screenPacingInterceptor::close() {
  shared_->ctx.cancel();
  std::map<std::uint32_t, Context> streams;
  {
    std::lock_guard lock(shared_->streamsMu);
    streams.swap(shared_->streams);
  }
  for (auto& [ssrc, ctx] : streams)
    ctx.cancel();
  return {};
}

Status screenPacingInterceptor::StreamWriter::withExtensions(RtpHeader& header) const {
  if (std::max(abs_, playout_) > 14 &&
      (!header.extension || header.extensionProfile == kOneByteProfile)) {
    header.extension = true;
    header.extensionProfile = kTwoByteProfile;
  }
  if (playout_ != 0) {
    static constexpr std::array<std::byte, 3> kDelay{
        std::byte(kScreenPlayoutDelayMin >> 4),
        std::byte(((kScreenPlayoutDelayMin & 0xf) << 4) | (kScreenPlayoutDelayMax >> 8)),
        std::byte(kScreenPlayoutDelayMax & 0xff)};
    if (Status st = header.setExtension(static_cast<std::uint8_t>(playout_), kDelay); !st) {
      return st;
    }
  }
  if (abs_ == 0) return {};
  static constexpr std::array<std::byte, 3> kZero{};
  return header.setExtension(static_cast<std::uint8_t>(abs_), kZero);
}

Status screenPacingInterceptor::StreamWriter::stampAbsSendTime(RtpHeader& header,
                                                               std::uint32_t v) const {
  if (abs_ == 0) return {};
  std::array<std::byte, 3> stamp{std::byte((v >> 16) & 0xff), std::byte((v >> 8) & 0xff),
                                 std::byte(v & 0xff)};
  return header.setExtension(static_cast<std::uint8_t>(abs_), stamp);
}

// A retransmission answers a NACK at once: it neither takes the permit nor waits, so the
// streaming thread's waits do not hold it back. It carries the abs-send-time its original left
// with, so its bytes are the original's; a packet no longer in that record, and frames an
// encoder made before its restart, are not sent again.
Result<std::size_t> screenPacingInterceptor::StreamWriter::resend(const RtpHeader& h,
                                                                  const RtpPayload& payload,
                                                                  RtpAttributes& attributes) {
  Shared& s = *shared_;
  if (ctx_.cancelled()) return kCanceled;
  const std::uint64_t current = s.generation ? s.generation() : 0;
  {
    std::lock_guard lock(startMu_);
    if (!started_ || startGeneration_ != current ||
        static_cast<std::int32_t>(h.timestamp - startTimestamp_) < 0) {
      return kCanceled;
    }
  }
  std::uint32_t stamp = 0;
  if (abs_ != 0) {
    const std::uint64_t e =
        sentStamps_[h.sequenceNumber % kSentStamps].load(std::memory_order_acquire);
    if ((e >> 24) != ((std::uint64_t{1} << 16) | h.sequenceNumber)) return kCanceled;
    stamp = static_cast<std::uint32_t>(e & 0xffffff);
  }
  RtpHeader copy = h;
  if (Status st = withExtensions(copy); !st) return st.error();
  if (Status st = stampAbsSendTime(copy, stamp); !st) return st.error();
  const std::uint64_t cost = copy.marshalSize() + payload.size() + kScreenPacketOverhead;
  std::uint64_t owed = s.resentBytes.load(std::memory_order_relaxed);
  do {
    if (owed + cost > kScreenResendDebt) return kCanceled;
  } while (!s.resentBytes.compare_exchange_weak(owed, owed + cost, std::memory_order_relaxed));
  return next_->write(copy, payload, attributes);
}

Result<std::size_t> screenPacingInterceptor::StreamWriter::writePacket(const RtpHeader* h,
                                                                       const RtpPayload& payload,
                                                                       RtpAttributes& attributes) {
  if (h == nullptr) return makeError("screen RTP header is nil");
  if (attributes.retransmission) return resend(*h, payload, attributes);
  Shared& s = *shared_;
  const std::uint64_t gen = s.generation ? s.generation() : 0;
  if (!s.permit.send('p', ctx_)) return kCanceled;
  PermitHold hold(s.permit);
  if (ctx_.cancelled()) return kCanceled;

  // Frame bookkeeping: the generation in force when the frame's first packet was seen.
  const std::uint32_t t = h->timestamp;
  std::uint64_t epoch = gen;
  auto record = [&] {
    frames_.order[static_cast<std::size_t>(frames_.next)] = t;
    frames_.next = (frames_.next + 1) % static_cast<int>(kScreenRingSize);
    frames_.latest = t;
    frames_.epochs[t] = gen;
    epoch = gen;
    if (startedGeneration_ != gen) {
      startedGeneration_ = gen;
      std::lock_guard lock(startMu_);
      started_ = true;
      startTimestamp_ = t;
      startGeneration_ = gen;
    }
  };
  if (auto it = frames_.epochs.find(t); it != frames_.epochs.end()) {
    epoch = it->second;
  } else if (frames_.count == 0) {
    frames_.count = 1;
    record();
  } else if (static_cast<std::int32_t>(t - frames_.latest) <= 0) {
    return kCanceled;  // older than the newest frame and not known: dropped
  } else {
    if (frames_.count == static_cast<int>(kScreenRingSize)) {
      frames_.epochs.erase(frames_.order[static_cast<std::size_t>(frames_.next)]);
    } else {
      ++frames_.count;
    }
    record();
  }
  auto current = [&] { return s.generation ? s.generation() : 0; };
  if (current() != epoch) return kCanceled;

  RtpHeader copy = *h;
  if (Status st = withExtensions(copy); !st) return st.error();
  const double cost =
      static_cast<double>(copy.marshalSize() + payload.size() + kScreenPacketOverhead);
  auto check = [&]() -> Status {
    if (ctx_.cancelled()) return kCanceled;
    if (current() != epoch) return kCanceled;
    return {};
  };
  // By reference: the check is called in place, with no copy on the heap per packet.
  if (Status st = s.reserve(cost, ctx_, std::ref(check)); !st) return st.error();
  if (Status st = check(); !st) {
    s.giveBack(cost);
    return st.error();
  }
  if (abs_ != 0) {
    const std::uint32_t stamp = absSendTime(s.now());
    if (Status st = stampAbsSendTime(copy, stamp); !st) {
      s.giveBack(cost);
      return st.error();
    }
    sentStamps_[copy.sequenceNumber % kSentStamps].store(
        (std::uint64_t{1} << 40) | (std::uint64_t{copy.sequenceNumber} << 24) | stamp,
        std::memory_order_release);
  }
  return next_->write(copy, payload, attributes);
}

}  // namespace kelto::rtc
