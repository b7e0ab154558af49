// The media thread of a connection: one thread that takes the incoming RTP/RTCP the network
// thread hands over (without waiting: a full queue drops the packet) and runs the connection's
// timers (the interceptors' periodic RTCP), both on an injected Clock. The queue is bounded in
// packets and in bytes: a peer's datagrams may be 64 KiB each.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "rtc/media/interceptor.h"

namespace kelto::rtc {

// Periodic timers run by the thread that calls runDue(); any thread may add one.
class MediaTimers final : public MediaScheduler {
 public:
  // `added`, when given, is woken whenever a timer is added (the running thread's waker).
  explicit MediaTimers(Clock& clock, Waker* added = nullptr) : clock_(clock), added_(added) {}

  void every(Duration period, std::function<void()> fn) override;
  // Runs every timer due at the clock's time, in the order they were added, with no lock
  // held; returns when the next one is due (none without timers).
  std::optional<TimePoint> runDue();
  // The timers armed.
  std::size_t size() const;

 private:
  struct Timer {
    Duration period;
    TimePoint next;
    std::function<void()> fn;
  };
  Clock& clock_;
  Waker* added_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Timer>> timers_;  // each stays where it is until destruction
  std::vector<Timer*> due_;                     // used by runDue() only
};

class MediaLoop {
 public:
  struct Packet {
    std::vector<std::byte> data;
    bool rtcp = false;
  };
  using PacketFn = std::function<void(Packet&)>;
  // The bytes of the packets queued and of the one being handled. A peer's RTP and RTCP fit
  // a packet's MTU, so 1024 of them stay well within it; datagrams of 64 KiB do not.
  static constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;

  explicit MediaLoop(Clock& clock = systemClock(), std::size_t queueSize = 1024)
      : clock_(clock), timers_(clock, &waker_), packets_(queueSize) {}
  ~MediaLoop() { stop(); }
  MediaLoop(const MediaLoop&) = delete;
  MediaLoop& operator=(const MediaLoop&) = delete;

  MediaScheduler& scheduler() { return timers_; }

  // Starts the thread (once): each packet posted goes to `onPacket` there, between the timers.
  void start(PacketFn onPacket);
  // Queues a packet without waiting; false when the queue is full (in packets or in
  // kMaxQueuedBytes) or the loop stopped.
  bool post(Packet packet);
  // Later posts fail; the thread ends after the packet or timer it is running and is joined.
  // Nothing posted or armed runs afterwards. Safe twice; not from the media thread itself.
  void stop();

 private:
  void run();

  Clock& clock_;
  Waker waker_;
  MediaTimers timers_;
  Chan<Packet> packets_;
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<bool> stopping_{false};
  PacketFn onPacket_;
  std::thread thread_;
};

}  // namespace kelto::rtc
