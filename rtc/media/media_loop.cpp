/*
 * Runs a connection's periodic timers and its incoming packets on one thread. post() queues a
 * packet and every() adds a timer, both waking the loop, which runs the due timers, handles at
 * most one packet, and sleeps until the next timer when the queue is empty.
 */
#include "rtc/media/media_loop.h"

#include <algorithm>

namespace kelto::rtc {

void MediaTimers::every(Duration period, std::function<void()> fn) {
  // A period of zero or less would keep the catch-up loop in runDue() from ending.
  if (period <= Duration::zero() || !fn) return;
  {
    std::lock_guard lock(mu_);
    timers_.push_back(std::make_unique<Timer>(Timer{period, clock_.now() + period, std::move(fn)}));
  }
  if (added_ != nullptr) added_->wake();
}

std::optional<TimePoint> MediaTimers::runDue() {
  std::optional<TimePoint> next;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = clock_.now();
    due_.clear();
    due_.reserve(timers_.size());
    for (auto& t : timers_) {
      if (t->next <= now) {
        due_.push_back(t.get());
        // With a period of 100 ms, a timer due at 300 and seen at 550 runs once and is next due at
        // 600.
        while (t->next <= now)
          t->next += t->period;
      }
      if (!next || t->next < *next) next = t->next;
    }
  }
  // A timer added meanwhile wakes the caller, which looks again; `due_` is ours alone.
  for (Timer* t : due_)
    t->fn();
  return next;
}

std::size_t MediaTimers::size() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void MediaLoop::start(PacketFn onPacket) {
  if (thread_.joinable() || stopping_) return;
  onPacket_ = std::move(onPacket);
  thread_ = std::thread([this] { run(); });
}

bool MediaLoop::post(Packet packet) {
  // Read before the move below empties the packet.
  const std::size_t size = packet.data.size();
  if (queuedBytes_.fetch_add(size) + size <= kMaxQueuedBytes &&
      packets_.trySend(std::move(packet))) {
    return true;
  }
  queuedBytes_.fetch_sub(size);
  return false;
}

void MediaLoop::stop() {
  stopping_ = true;
  packets_.close();
  waker_.wake();
  if (thread_.joinable()) thread_.join();
}

void MediaLoop::run() {
  // Every change of the queue wakes the loop, so a packet never waits for a timer.
  Chan<Packet>::Subscription subscription(packets_, waker_);
  while (!stopping_) {
    const std::optional<TimePoint> next = timers_.runDue();
    if (stopping_) return;
    if (auto packet = packets_.tryReceive()) {
      // Taken first because the handler may change the packet; its bytes count until it is
      // handled.
      const std::size_t size = packet->data.size();
      if (onPacket_) onPacket_(*packet);
      queuedBytes_.fetch_sub(size);
      continue;
    }
    clock_.waitUntil(waker_, next);
  }
}

}  // namespace kelto::rtc
