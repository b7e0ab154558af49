// Waiting on several sources at once: queues, a context, deadlines and tickers. wait() runs the
// handler of exactly one ready source; when several are ready, the choice rotates so that no
// source starves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace kelto {

// A periodic timer. A tick that is late is delivered once; ticks missed meanwhile are dropped.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period) : period_(period), next_(clock.now() + period) {}
  TimePoint next() const { return next_; }
  void advancePast(TimePoint now) {
    while (next_ <= now)
      next_ += period_;
  }

 private:
  Duration period_;
  TimePoint next_;
};

class Select {
 public:
  explicit Select(Clock& clock = systemClock()) : clock_(clock) {}

  Select& onCancel(const Context& ctx, std::function<void()> handler);

  template <class T, class F>
  Select& onReceive(Chan<T>& chan, F handler) {
    Case c;
    c.poll = [&chan, handler = std::move(handler)](TimePoint) mutable -> std::function<void()> {
      auto item = chan.tryReceive();
      if (!item) return {};
      return [&handler, item = std::move(item)]() mutable { handler(std::move(*item)); };
    };
    c.subscribe = [&chan](Waker& w) -> std::shared_ptr<void> {
      return std::make_shared<typename Chan<T>::Subscription>(chan, w);
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  // A one-shot deadline; none means the source is absent.
  Select& onDeadline(std::optional<TimePoint> deadline, std::function<void()> handler);

  // A ticker; a null pointer means the source is absent.
  Select& onTick(Ticker* ticker, std::function<void()> handler);

  // Blocks until one source is ready and runs its handler.
  void wait();

 private:
  struct Case {
    std::function<std::function<void()>(TimePoint now)> poll;
    std::function<std::shared_ptr<void>(Waker&)> subscribe;
    std::function<std::optional<TimePoint>()> deadline;
  };
  Clock& clock_;
  std::vector<Case> cases_;
};

// Sleeps for `d` on `clock`; false when the context was cancelled first.
bool sleepFor(const Context& ctx, Clock& clock, Duration d);

}  // namespace kelto
