// One thread that runs the work handed to it, one item at a time, in the order it was posted.
// Posting never waits: it fails when the queue is full (by count or by the items' declared
// cost, bytes for example) or once the worker has stopped. Hooks of another thread (the WebRTC
// network thread) hand work over through a Poster, so that they never block on the work itself
// and never keep the worker alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/context.h"

namespace kelto {

class SerialWorker {
  struct Item {
    std::function<void()> fn;
    std::size_t cost = 0;
  };
  struct Queue {
    Queue(std::size_t itemBound, std::size_t costBound) : maxItems(itemBound), maxCost(costBound) {}
    // The bounds are kept here, so that always() can pass them.
    Chan<Item> items{SIZE_MAX};
    const std::size_t maxItems;
    const std::size_t maxCost;
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> cost{0};

    bool post(std::function<void()> fn, std::size_t c, bool bounded) {
      const std::size_t n = count.fetch_add(1) + 1;
      const std::size_t total = cost.fetch_add(c) + c;
      if ((!bounded || (n <= maxItems && total <= maxCost)) &&
          items.trySend(Item{std::move(fn), c})) {
        return true;
      }
      count.fetch_sub(1);
      cost.fetch_sub(c);
      return false;
    }
    void done(const Item& item) {
      count.fetch_sub(1);
      cost.fetch_sub(item.cost);
    }
  };

 public:
  // Hands work to the worker while it lives; fails afterwards. Cheap to copy.
  class Poster {
   public:
    Poster() = default;
    bool operator()(std::function<void()> fn, std::size_t cost = 0) const {
      return queue_ && queue_->post(std::move(fn), cost, true);
    }
    // Past the bounds, for the few small items that must not be lost (a channel's open and
    // close); still fails once the worker has stopped.
    bool always(std::function<void()> fn) const {
      return queue_ && queue_->post(std::move(fn), 0, false);
    }

   private:
    friend class SerialWorker;
    explicit Poster(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
    std::shared_ptr<Queue> queue_;
  };

  SerialWorker(std::size_t maxItems, std::size_t maxCost = SIZE_MAX)
      : queue_(std::make_shared<Queue>(maxItems, maxCost)), thread_([this] { run(); }) {}
  ~SerialWorker() { stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  bool post(std::function<void()> fn, std::size_t cost = 0) {
    return queue_->post(std::move(fn), cost, true);
  }
  Poster poster() const { return Poster(queue_); }

  // Waits until everything posted before this call has run; false when the worker stopped
  // first. Not from the worker itself.
  bool flush() {
    // A dropped item destroys its promise unset, which ends the wait too.
    auto done = std::make_shared<std::promise<bool>>();
    auto ran = done->get_future();
    if (!queue_->post([done] { done->set_value(true); }, 0, false)) return false;
    try {
      return ran.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  // Refuses further work, drops what waits, and waits for the item that runs. Not from the
  // worker itself. Idempotent.
  void stop() {
    stop_.cancel();
    queue_->items.close();
    if (thread_.joinable()) thread_.join();
    // What never ran is released here, on the stopping thread.
    while (queue_->items.tryReceive()) {
    }
  }

  bool onWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run() {
    while (!stop_.cancelled()) {
      auto item = queue_->items.receive(stop_);
      if (!item || stop_.cancelled()) return;
      item->fn();
      queue_->done(*item);
    }
  }

  const std::shared_ptr<Queue> queue_;
  const Context stop_ = Context::root();
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace kelto
