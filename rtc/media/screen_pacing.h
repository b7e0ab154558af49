// Screen pacing: an RTP interceptor that spreads the packets of the screen video stream over
// time through a small token bucket filled at 125 % of the current target bitrate, drops the
// rest of frames an encoder produced before it was restarted, and stamps abs-send-time as a
// packet leaves. Registered first, so it wraps the writer nearest the network and
// retransmissions pass through it too.
//
// The writer only queues: a frame's packets go to the connection's PacingRunner together (at
// the frame's marker), and the runner's thread sends them when its PacingPolicy allows. A NACK
// answer is queued ahead of media and leaves through the same bucket with its original's bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "rtc/media/interceptor.h"
#include "rtc/media/pacing_policy.h"
#include "rtc/media/pacing_runner.h"

namespace kelto::rtc {

inline constexpr std::size_t kScreenRingSize = 1024;
// The playout delay asked of a viewer that offers the extension, in 10 ms units: no minimum, so
// a frame is shown as soon as it is decoded, and a maximum that keeps the viewer's low-latency
// rendering (0 would make it drop frames).
inline constexpr std::uint16_t kScreenPlayoutDelayMin = 0;
inline constexpr std::uint16_t kScreenPlayoutDelayMax = 10;

// Sleeps for d unless ctx is cancelled first (then the cancellation error); waits up to
// kScreenSpinWait spin on the clock.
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
  // `waitFn` none: the runner's own timed wait.
  screenPacingFactory(int configured, std::function<std::int64_t()> target,
                      std::function<std::uint64_t()> gen, WallClockFn clock,
                      PacingWaitFn waitFn = nullptr)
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
  screenPacingInterceptor(PacingPolicy::Config config, PacingWaitFn wait);
  ~screenPacingInterceptor() override;

  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo* info,
                                             std::shared_ptr<RtpWriter> writer) override;
  void unbindLocalStream(const StreamInfo& info) override;
  // Stops the runner: later and waiting writes fail with the cancellation error.
  Status close() override;

  // The bucket level and what did not leave, for tests.
  double tokens() const { return runner_->tokens(); }
  PacingPolicy::Counters counters() const { return runner_->counters(); }

  // The pacing writer of one stream. Media packets are written by one thread (the track's
  // writer); retransmissions by any.
  class StreamWriter final : public RtpWriter {
   public:
    StreamWriter(std::shared_ptr<PacingRunner> runner, std::function<std::uint64_t()> generation,
                 Context ctx, int absSendTimeId, int playoutDelayId,
                 std::shared_ptr<PacedStream> stream)
        : runner_(std::move(runner)),
          generation_(std::move(generation)),
          ctx_(std::move(ctx)),
          abs_(absSendTimeId),
          playout_(playoutDelayId),
          stream_(std::move(stream)) {}
    Result<std::size_t> write(const RtpHeader& header, const RtpPayload& payload,
                              RtpAttributes& attributes) override {
      return writePacket(&header, payload, attributes);
    }
    Result<std::size_t> writePacket(const RtpHeader* header, const RtpPayload& payload,
                                    RtpAttributes& attributes);

   private:
    std::uint64_t generation() const { return generation_ ? generation_() : 0; }
    Result<std::size_t> resend(const RtpHeader& header, const RtpPayload& payload,
                               const RtpAttributes& attributes);
    // Queues the frame being written.
    Status endFrame();
    // The packet as it will leave: the header with the playout delay and the abs-send-time
    // extension (zero until it leaves), in a form that fits them, and its cost.
    Status prepare(PacedPacket& p, const RtpHeader& h, const RtpPayload& payload,
                   const std::shared_ptr<const void>* bodyOwner) const;

    std::shared_ptr<PacingRunner> runner_;
    std::function<std::uint64_t()> generation_;
    Context ctx_;
    int abs_;
    int playout_;
    std::shared_ptr<PacedStream> stream_;
    // The media writer's own (one thread):
    screenFrameGenerations frames_;
    std::uint64_t latestEpoch_ = 0;     // the generation of frames_.latest
    std::vector<PacedPacket> pending_;  // the frame being written
  };

 private:
  const std::function<std::uint64_t()> generation_;
  const std::shared_ptr<PacingRunner> runner_;
  std::mutex streamsMu_;
  struct Bound {
    Context ctx;
    std::shared_ptr<PacedStream> stream;
  };
  std::map<std::uint32_t, Bound> streams_;  // by SSRC; guarded by streamsMu_
};

}  // namespace kelto::rtc
