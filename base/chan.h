// A bounded multi-producer queue whose senders never have to wait: trySend reports "full".
// Receivers take items directly, block with a context, or wait on several sources with Select.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace kelto {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Adds an item without waiting; false when the queue is full or closed.
  bool trySend(T item) { return tryPush(item); }

  // Waits for room; false when the context ends or the queue is closed first.
  bool send(T item, const Context& ctx) {
    // With room at once, no waiter needs setting up.
    if (ctx.cancelled()) return false;
    if (tryPush(item)) return true;
    Waker waker;
    Subscription sub(*this, waker);
    OnCancel wake(ctx, [&] { waker.wake(); });
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_ || ctx.cancelled()) return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wakeLocked();
          return true;
        }
      }
      systemClock().waitUntil(waker, std::nullopt);
    }
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    wakeLocked();  // room for a waiting sender
    return item;
  }

  // Waits for an item; none when the context ends or the queue is closed and drained.
  std::optional<T> receive(const Context& ctx) {
    Waker waker;
    Subscription sub(*this, waker);
    OnCancel wake(ctx, [&] { waker.wake(); });
    for (;;) {
      if (auto item = tryReceive()) return item;
      if (ctx.cancelled() || closed()) return std::nullopt;
      systemClock().waitUntil(waker, std::nullopt);
    }
  }

  // Refuses further items; waiting senders and receivers wake up.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wakeLocked();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // Wakes `waker` at every change of the queue while subscribed.
  class Subscription {
   public:
    Subscription(Chan& chan, Waker& waker) : chan_(chan), waker_(waker) {
      std::lock_guard lock(chan_.mu_);
      chan_.waiters_.push_back(&waker_);
    }
    ~Subscription() {
      std::lock_guard lock(chan_.mu_);
      auto& w = chan_.waiters_;
      w.erase(std::find(w.begin(), w.end(), &waker_));
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    Chan& chan_;
    Waker& waker_;
  };

 private:
  // Adds the item when there is room (moving it only then); wakes the waiters.
  bool tryPush(T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wakeLocked();
    return true;
  }

  // With mu_ held.
  void wakeLocked() {
    for (Waker* w : waiters_)
      w->wake();
  }

  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<T> items_;
  std::vector<Waker*> waiters_;
  bool closed_ = false;
};

}  // namespace kelto
