#include "rtc/media/screen_pacing.h"

#include <algorithm>
#include <condition_variable>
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

}  // namespace

Status waitScreenPacket(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.cancelled()) return kCanceled;
  // Lateness the system adds to each wait (50 us of timer slack by default on Linux) would slow
  // the stream and delay its frames. It is a property of the calling thread, asked for once;
  // refused, the waits run a little late, as they would without it.
  thread_local const bool precise = preferPreciseWakeups().ok();
  (void)precise;
  const auto until = std::chrono::steady_clock::now() + d;
  if (d <= kScreenSpinWait) {
    // Shorter than putting the thread to sleep and waking it: spin on the clock.
    while (std::chrono::steady_clock::now() < until) {
      if (ctx.cancelled()) return kCanceled;
      cpuRelax();
    }
    return {};
  }
  if (d <= kScreenLongestWait) {
    // A pacing wait: one system call (a condition variable's wake costs a second one). A
    // cancellation meanwhile is seen at its end, 20 ms later at most.
    sleepUntil(until);
    return ctx.cancelled() ? Status(kCanceled) : Status();
  }
  // A long wait: a condition variable of the thread, woken by the context's stop token.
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
  PacingPolicy::Config config;
  config.configuredKbps = kbps;
  config.targetKbps = targetKbps;
  config.generation = generation;
  config.now = now ? now : [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Interceptor>(
      std::make_unique<screenPacingInterceptor>(std::move(config), wait));
}

screenPacingInterceptor::screenPacingInterceptor(PacingPolicy::Config config, PacingWaitFn wait)
    : generation_(config.generation),
      runner_(std::make_shared<PacingRunner>(std::move(config), std::move(wait))) {}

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
  // The runner's thread starts with the first paced stream; one that cannot start fails every
  // write of the stream with that error.
  const Status started = runner_->start();
  Context ctx = Context::root();
  if (!started) ctx.cancel();
  auto stream = std::make_shared<PacedStream>(abs, std::move(writer));
  std::optional<Bound> replaced;
  {
    std::lock_guard lock(streamsMu_);
    auto [it, added] = streams_.try_emplace(info->ssrc, Bound{ctx, stream});
    if (!added) replaced = std::exchange(it->second, Bound{ctx, stream});
  }
  if (replaced) {
    replaced->stream->closed.store(true, std::memory_order_release);
    replaced->ctx.cancel();
  }
  return std::make_shared<StreamWriter>(runner_, generation_, ctx, abs, playout, std::move(stream));
}

void screenPacingInterceptor::unbindLocalStream(const StreamInfo& info) {
  std::optional<Bound> bound;
  {
    std::lock_guard lock(streamsMu_);
    auto it = streams_.find(info.ssrc);
    if (it == streams_.end()) return;
    bound = std::move(it->second);
    streams_.erase(it);
  }
  bound->stream->closed.store(true, std::memory_order_release);
  bound->ctx.cancel();
}

Status screenPacingInterceptor::close() {
  std::map<std::uint32_t, Bound> streams;
  {
    std::lock_guard lock(streamsMu_);
    streams.swap(streams_);
  }
  for (auto& [ssrc, b] : streams) {
    b.stream->closed.store(true, std::memory_order_release);
    b.ctx.cancel();
  }
  runner_->stop();
  return {};
}

Status screenPacingInterceptor::StreamWriter::prepare(
    PacedPacket& p, const RtpHeader& h, const RtpPayload& payload,
    const std::shared_ptr<const void>* bodyOwner) const {
  p.stream = stream_;
  p.header = h;
  RtpHeader& header = p.header;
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
  if (abs_ != 0) {
    static constexpr std::array<std::byte, 3> kZero{};
    if (Status st = header.setExtension(static_cast<std::uint8_t>(abs_), kZero); !st) return st;
  }
  p.cost = static_cast<double>(header.marshalSize() + payload.size() + kScreenPacketOverhead);
  p.setPayload(payload, bodyOwner);
  return {};
}

// A retransmission is queued ahead of media and leaves when the bucket allows, with the
// abs-send-time its original left with; the policy counts one it cannot send.
Result<std::size_t> screenPacingInterceptor::StreamWriter::resend(const RtpHeader& h,
                                                                  const RtpPayload& payload,
                                                                  const RtpAttributes& a) {
  if (ctx_.cancelled()) return kCanceled;
  PacedPacket p;
  if (Status st = prepare(p, h, payload, a.bodyOwner); !st) return st.error();
  if (!runner_->enqueueRetransmission(std::move(p))) return kCanceled;
  return h.marshalSize() + payload.size();
}

Status screenPacingInterceptor::StreamWriter::endFrame() {
  if (pending_.empty()) return {};
  Status st = runner_->enqueueFrame(pending_, ctx_);
  pending_.clear();
  return st;
}

Result<std::size_t> screenPacingInterceptor::StreamWriter::writePacket(const RtpHeader* h,
                                                                       const RtpPayload& payload,
                                                                       RtpAttributes& attributes) {
  if (h == nullptr) return makeError("screen RTP header is nil");
  if (attributes.retransmission) return resend(*h, payload, attributes);
  const std::uint64_t gen = generation();
  if (ctx_.cancelled()) return kCanceled;
  // A frame left without its marker (its writer failed midway) is queued as it is.
  if (!pending_.empty() && pending_.back().header.timestamp != h->timestamp) {
    if (Status st = endFrame(); !st) return st.error();
  }

  // Frame bookkeeping: the generation in force when the frame's first packet was seen.
  const std::uint32_t t = h->timestamp;
  std::uint64_t epoch = gen;
  auto record = [&] {
    frames_.order[static_cast<std::size_t>(frames_.next)] = t;
    frames_.next = (frames_.next + 1) % static_cast<int>(kScreenRingSize);
    frames_.latest = t;
    frames_.epochs[t] = gen;
    latestEpoch_ = gen;
    epoch = gen;
  };
  if (frames_.count != 0 && t == frames_.latest) {
    epoch = latestEpoch_;  // the frame being written: no lookup per packet
  } else if (auto it = frames_.epochs.find(t); it != frames_.epochs.end()) {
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
  // A frame of an encoder since restarted: the rest of it is refused here, before its packets
  // get to the bucket, so the track keeps their sequence numbers for the next frame.
  if (generation() != epoch) return kCanceled;

  PacedPacket& p = pending_.emplace_back();
  if (Status st = prepare(p, *h, payload, attributes.bodyOwner); !st) {
    pending_.pop_back();
    return st.error();
  }
  p.epoch = epoch;
  const std::size_t written = h->marshalSize() + payload.size();
  if (h->marker) {
    if (Status st = endFrame(); !st) return st.error();
  }
  return written;
}

}  // namespace kelto::rtc
