#include "rtc/media/pacing_runner.h"

#include <utility>

#include "base/precise_wait.h"
#include "base/thread_start.h"
#include "rtc/transport/media_sender.h"

namespace kelto::rtc {

PacingRunner::PacingRunner(PacingPolicy::Config config, PacingWaitFn wait)
    : wait_(std::move(wait)), policy_(std::move(config)) {}

PacingRunner::~PacingRunner() {
  stop();
}

Status PacingRunner::start() {
  std::call_once(started_, [this] {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        startStatus_ = kCanceled;
        return;
      }
    }
    auto t = startThread([this] { run(); });
    if (!t) {
      startStatus_ = t.error();
      return;
    }
    thread_ = std::move(*t);
  });
  return startStatus_;
}

Status PacingRunner::enqueueFrame(std::vector<PacedPacket>& packets, const Context& ctx) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    while (!policy_.frameRoom()) {
      if (stopping_ || ctx.cancelled()) return kCanceled;
      ++waitingForRoom_;
      room_.wait(lock, ctx.token(), [&] { return stopping_ || policy_.frameRoom(); });
      --waitingForRoom_;
    }
    if (stopping_ || ctx.cancelled()) return kCanceled;
    (void)policy_.enqueueFrame(packets);
    wake = idle_;
  }
  if (wake) work_.notify_one();
  return {};
}

bool PacingRunner::enqueueRetransmission(PacedPacket packet) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (!policy_.enqueueRetransmission(std::move(packet))) return false;
    wake = idle_;
  }
  if (wake) work_.notify_one();
  return true;
}

void PacingRunner::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ctx_.cancel();
  work_.notify_all();
  room_.notify_all();
  // Once started (or never to be), the thread is joinable exactly when it runs.
  std::call_once(started_, [this] { startStatus_ = kCanceled; });
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

PacingPolicy::Counters PacingRunner::counters() const {
  std::lock_guard lock(mu_);
  return policy_.counters();
}

double PacingRunner::tokens() const {
  std::lock_guard lock(mu_);
  return policy_.tokens();
}

std::uint64_t PacingRunner::downFailed() const {
  std::lock_guard lock(mu_);
  return downFailed_;
}

// Every packet of one wake in one burst: the sender protects them into its arena and hands
// them to the socket together when the burst ends.
void PacingRunner::handDown(std::vector<PacedPacket>& batch) {
  std::uint64_t failed = 0;
  {
    MediaBurst burst;
    for (PacedPacket& p : batch) {
      RtpAttributes attrs;
      attrs.retransmission = p.retransmission;
      if (!p.stream->next->write(p.header, p.payload(), attrs)) ++failed;
    }
  }
  batch.clear();
  if (failed != 0) {
    std::lock_guard lock(mu_);
    downFailed_ += failed;
  }
}

void PacingRunner::run() {
  // Lateness the system adds to each timed wait would slow the stream; refused, the waits end
  // a little late, as they would without it.
  (void)preferPreciseWakeups();
  std::vector<PacedPacket> batch;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    policy_.takeReady(batch);
    if (!batch.empty()) {
      const bool room = waitingForRoom_ != 0 && policy_.frameRoom();
      lock.unlock();
      if (room) room_.notify_all();
      handDown(batch);
      lock.lock();
      continue;
    }
    const std::optional<WallTime> next = policy_.nextSendTime();
    if (!next) {
      if (waitingForRoom_ != 0) room_.notify_all();  // dropped frames made room
      idle_ = true;
      work_.wait(lock, [&] { return stopping_ || !policy_.empty(); });
      idle_ = false;
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - policy_.now());
    if (wait <= std::chrono::nanoseconds::zero()) continue;
    if (wait_) {
      lock.unlock();
      (void)wait_(ctx_, wait);
      lock.lock();
    } else if (wait <= kScreenSpinWait) {
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < until)
        cpuRelax();
      lock.lock();
    } else {
      // One system call: at most kScreenLongestWait, after which stop() is seen. (A condition
      // variable's timed wait costs a second call to give its mutex back.)
      lock.unlock();
      sleepUntil(std::chrono::steady_clock::now() + wait);
      lock.lock();
    }
  }
}

}  // namespace kelto::rtc
