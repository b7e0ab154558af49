// The thread that carries out the screen pacer's policy for one connection: it owns the
// wake-ups (one sleep to an absolute deadline per wake, clock_nanosleep on Linux, or a short
// spin; its condition only while it has nothing to send), takes from the
// policy what may leave and hands it down with no lock held, all of a wake in one burst (one
// sendDatagrams). The streaming thread and the media thread (NACK answers) only enqueue. A
// full socket buffer delays this thread alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "rtc/media/pacing_policy.h"

namespace kelto::rtc {

using PacingWaitFn = std::function<Status(const Context&, std::chrono::nanoseconds)>;

// Waits below this spin on the clock instead of sleeping: shorter than a sleep and its wake.
inline constexpr std::chrono::nanoseconds kScreenSpinWait = std::chrono::microseconds(50);

class PacingRunner {
 public:
  // `wait`, when given, replaces the runner's own timed wait (tests and benchmarks observe the
  // waits through it); it is called with no lock held and the runner's context.
  explicit PacingRunner(PacingPolicy::Config config, PacingWaitFn wait = nullptr);
  ~PacingRunner();
  PacingRunner(const PacingRunner&) = delete;
  PacingRunner& operator=(const PacingRunner&) = delete;

  // Starts the thread (once; later calls return the first result).
  Status start();
  // Queues a whole frame (moved from `packets`). While the queue holds kPacedFrames frames the
  // caller waits for room, until `ctx` is cancelled or the runner stops (kCanceled).
  Status enqueueFrame(std::vector<PacedPacket>& packets, const Context& ctx);
  // Queues a retransmission ahead of media without waiting; false when it was dropped (the
  // policy counts why).
  bool enqueueRetransmission(PacedPacket packet);
  // Nothing leaves afterwards; waiting writers fail; the thread is joined. Safe twice; not
  // from the runner's own thread.
  void stop();

  PacingPolicy::Counters counters() const;
  double tokens() const;
  // Packets the next writer refused (the connection closed, a packet SRTP could not protect).
  std::uint64_t downFailed() const;

 private:
  void run();
  void handDown(std::vector<PacedPacket>& batch);

  const PacingWaitFn wait_;
  Context ctx_ = Context::root();  // cancelled by stop(): ends an injected wait
  mutable std::mutex mu_;
  std::condition_variable work_;      // the runner's: work while it is idle, and stop()
  std::condition_variable_any room_;  // writers waiting for room
  PacingPolicy policy_;               // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  bool idle_ = false;                 // the runner waits for work; guarded by mu_
  std::size_t waitingForRoom_ = 0;    // guarded by mu_
  std::uint64_t downFailed_ = 0;      // guarded by mu_
  std::once_flag started_;
  Status startStatus_;  // written once, under started_
  std::thread thread_;
};

}  // namespace kelto::rtc
