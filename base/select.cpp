/*
 * Turns each source into a case of small closures and waits on them together. The on* methods
 * append a poll and, where the source needs it, a waker subscription or a deadline. wait()
 * subscribes first, then polls until one case yields a handler, runs it and returns; between
 * rounds it sleeps until the waker or the earliest deadline.
 */
#include "base/select.h"

#include <atomic>

namespace kelto {

Select& Select::onCancel(const Context& ctx, std::function<void()> handler) {
  Case c;
  c.poll = [ctx, handler = std::move(handler)](TimePoint) -> std::function<void()> {
    if (!ctx.cancelled()) return {};
    return handler;
  };
  c.subscribe = [ctx](Waker& w) -> std::shared_ptr<void> {
    // Holds the waker by reference, so the subscription must end before wait()'s waker does.
    return std::make_shared<OnCancel>(ctx, [&w] { w.wake(); });
  };
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::onDeadline(std::optional<TimePoint> deadline, std::function<void()> handler) {
  if (!deadline) return *this;
  Case c;
  c.poll = [at = *deadline, handler = std::move(handler)](TimePoint now) -> std::function<void()> {
    if (now < at) return {};
    return handler;
  };
  c.deadline = [at = *deadline]() -> std::optional<TimePoint> { return at; };
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::onTick(Ticker* ticker, std::function<void()> handler) {
  if (ticker == nullptr) return *this;
  Case c;
  c.poll = [ticker, handler = std::move(handler)](TimePoint now) -> std::function<void()> {
    if (now < ticker->next()) return {};
    // Moves on before the handler runs: with period 10, next 20 and now 45, the next tick is 50.
    ticker->advancePast(now);
    return handler;
  };
  c.deadline = [ticker]() -> std::optional<TimePoint> { return ticker->next(); };
  cases_.push_back(std::move(c));
  return *this;
}

void Select::wait() {
  static std::atomic<std::size_t> rotation{0};
  Waker waker;
  std::vector<std::shared_ptr<void>> subscriptions;
  subscriptions.reserve(cases_.size());
  for (auto& c : cases_) {
    if (c.subscribe) subscriptions.push_back(c.subscribe(waker));
  }
  const std::size_t n = cases_.size();
  // With three cases and a start of 2 the order is 2, 0, 1; having no cases skips the modulo by
  // zero.
  const std::size_t start = n == 0 ? 0 : rotation.fetch_add(1, std::memory_order_relaxed) % n;
  for (;;) {
    const TimePoint now = clock_.now();
    std::optional<TimePoint> earliest;
    for (std::size_t i = 0; i < n; ++i) {
      Case& c = cases_[(start + i) % n];
      if (auto handler = c.poll(now)) {
        subscriptions.clear();
        handler();
        return;
      }
      if (c.deadline) {
        auto d = c.deadline();
        if (d && (!earliest || *d < *earliest)) earliest = d;
      }
    }
    clock_.waitUntil(waker, earliest);
  }
}

bool sleepFor(const Context& ctx, Clock& clock, Duration d) {
  bool slept = false;
  // If both are ready at once, the rotating start decides the result.
  Select(clock).onCancel(ctx, [] {}).onDeadline(clock.now() + d, [&] { slept = true; }).wait();
  return slept;
}

}  // namespace kelto
