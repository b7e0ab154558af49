// Screen pacing: an RTP interceptor that spreads the packets of the screen video stream over
// time through a small token bucket filled at 125 % of the current target bitrate, drops the
// rest of frames an encoder produced before it was restarted, and stamps abs-send-time just
// before a packet leaves. Registered first, so it wraps the writer nearest the network and
// retransmissions pass through it too: they leave at once, stamped like the others, without
// waiting for the permit the streaming thread holds across its waits; their bytes are charged
// to the bucket at the streaming thread's next packet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "rtc/interceptor.h"

namespace kelto::rtc {

using WallClockFn = std::function<std::chrono::system_clock::time_point()>;
using PacingWaitFn = std::function<Status(const Context&, std::chrono::nanoseconds)>;

inline constexpr double kScreenBucketBytes = 3000;
inline constexpr std::size_t kScreenPacketOverhead = 64;
// What retransmissions may owe the bucket before the streaming thread's next packet pays it
// back: past it a retransmission is not sent (the viewer asks again, or for a key frame), so a
// storm of NACKs cannot hold the picture back behind a long debt.
inline constexpr std::uint64_t kScreenResendDebt =
    4 * static_cast<std::uint64_t>(kScreenBucketBytes);
inline constexpr double kScreenRateFactor = 1000 * 0.125 * 1.25;  // bytes per second per kbps
inline constexpr std::chrono::nanoseconds kScreenLongestWait = std::chrono::milliseconds(20);
inline constexpr std::size_t kScreenRingSize = 1024;
inline constexpr int kScreenDefaultKbps = 2500;
// The playout delay asked of a viewer that offers the extension, in 10 ms units: no minimum, so
// a frame is shown as soon as it is decoded, and a maximum that keeps the viewer's low-latency
// rendering (0 would make it drop frames).
inline constexpr std::uint16_t kScreenPlayoutDelayMin = 0;
inline constexpr std::uint16_t kScreenPlayoutDelayMax = 10;
inline constexpr int kScreenMaxKbps = 1000000;

// Waits below this spin instead of sleeping.
inline constexpr std::chrono::nanoseconds kScreenSpinWait = std::chrono::microseconds(50);

// Sleeps for d unless ctx is cancelled first (then the cancellation error).
Status waitScreenPacket(const Context& ctx, std::chrono::nanoseconds d);

// The frames seen on one paced stream: the media generation in force when each RTP timestamp
// first appeared, for the newest 1024 timestamps.
struct screenFrameGenerations {
  std::unordered_map<std::uint32_t, std::uint64_t> epochs;
  std::array<std::uint32_t, kScreenRingSize> order{};
  int next = 0;
  int count = 0;
  std::uint32_t latest = 0;
};

class screenPacingFactory final : public InterceptorFactory {
 public:
  screenPacingFactory(int configured, std::function<std::int64_t()> target,
                      std::function<std::uint64_t()> gen, WallClockFn clock, PacingWaitFn waitFn)
      : configuredKbps(configured),
        targetKbps(std::move(target)),
        generation(std::move(gen)),
        now(std::move(clock)),
        wait(std::move(waitFn)) {}

  Result<std::unique_ptr<Interceptor>> newInterceptor(std::string_view id) override;

  int configuredKbps;
  std::function<std::int64_t()> targetKbps;
  std::function<std::uint64_t()> generation;
  WallClockFn now;
  PacingWaitFn wait;
};

class screenPacingInterceptor final : public Interceptor {
 public:
  // The state shared with the stream writers.
  struct Shared {
    int configuredKbps = kScreenDefaultKbps;
    std::function<std::int64_t()> targetKbps;
    std::function<std::uint64_t()> generation;
    WallClockFn now;
    PacingWaitFn wait;
    Context ctx = Context::root();
    Chan<char> permit{1};
    // Touched only by the holder of the permit.
    double tokens = kScreenBucketBytes;
    std::chrono::system_clock::time_point last;
    // Bytes retransmitted since the holder of the permit last refilled.
    std::atomic<std::uint64_t> resentBytes{0};
    std::mutex streamsMu;
    std::map<std::uint32_t, Context> streams;  // by SSRC; guarded by streamsMu

    double rateBytesPerSecond() const;
    double refill();
    Status reserve(double cost, const Context& streamCtx, const std::function<Status()>& check);
    void giveBack(double cost);
  };

  explicit screenPacingInterceptor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~screenPacingInterceptor() override;

  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo* info,
                                             std::shared_ptr<RtpWriter> writer) override;
  void unbindLocalStream(const StreamInfo& info) override;
  Status close() override;

  // The bucket level, for tests.
  double tokens() const { return shared_->tokens; }

  // The pacing writer of one stream; write() of a null header fails.
  class StreamWriter final : public RtpWriter {
   public:
    StreamWriter(std::shared_ptr<Shared> shared, Context ctx, int absSendTimeId, int playoutDelayId,
                 std::shared_ptr<RtpWriter> next)
        : shared_(std::move(shared)),
          ctx_(std::move(ctx)),
          abs_(absSendTimeId),
          playout_(playoutDelayId),
          next_(std::move(next)) {}
    Result<std::size_t> write(const RtpHeader& header, const RtpPayload& payload,
                              RtpAttributes& attributes) override {
      return writePacket(&header, payload, attributes);
    }
    Result<std::size_t> writePacket(const RtpHeader* header, const RtpPayload& payload,
                                    RtpAttributes& attributes);

   private:
    Result<std::size_t> resend(const RtpHeader& header, const RtpPayload& payload,
                               RtpAttributes& attributes);
    // The header as it leaves: with the playout delay and the abs-send-time extension (zero),
    // in a form that fits them.
    Status withExtensions(RtpHeader& header) const;
    Status stampAbsSendTime(RtpHeader& header, std::uint32_t stamp) const;

    std::shared_ptr<Shared> shared_;
    Context ctx_;
    int abs_;
    int playout_;
    std::shared_ptr<RtpWriter> next_;
    screenFrameGenerations frames_;  // touched only by the holder of the permit
    // The first frame recorded in the newest generation: retransmissions, which do not take the
    // permit, of frames before it (an encoder since restarted) are not sent. Frames are recorded
    // in timestamp order, so this tells a frame's generation apart without the table. Written
    // by the holder of the permit when a frame starts a generation.
    std::optional<std::uint64_t> startedGeneration_;  // the holder's own copy
    std::mutex startMu_;
    bool started_ = false;               // guarded by startMu_
    std::uint32_t startTimestamp_ = 0;   // guarded by startMu_
    std::uint64_t startGeneration_ = 0;  // guarded by startMu_
    // The abs-send-time each recent packet left with, by sequence number: a retransmission
    // leaves with the original's bytes, so SRTP protects it to the original's bytes again. (A
    // packet protected twice under one index with different bytes would reuse an AES-GCM nonce
    // with other data.) Each entry: 1 << 40 | sequence number << 24 | stamp; written by the
    // holder of the permit, read by retransmissions.
    static constexpr std::size_t kSentStamps = 1024;
    std::array<std::atomic<std::uint64_t>, kSentStamps> sentStamps_{};
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelto::rtc
