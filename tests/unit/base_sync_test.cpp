#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/publication.h"
#include "base/select.h"
#include "base/serial_worker.h"
#include "tests/support/gate.h"

namespace kelto {
namespace {

TEST(Context, CancellingAParentCancelsEveryDescendantButNotTheParentOfAChild) {
  const Context root = Context::root();
  const Context session = root.child();
  const Context capture = session.child();
  capture.cancel();
  EXPECT_TRUE(capture.cancelled());
  EXPECT_FALSE(session.cancelled());

  const Context control = session.child();
  std::atomic<int> hooks{0};
  OnCancel hook(control, [&] { ++hooks; });
  root.cancel();
  EXPECT_TRUE(session.cancelled());
  EXPECT_TRUE(control.cancelled());
  EXPECT_EQ(hooks, 1);
  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(Chan, TrySendReportsFullAndKeepsOrder) {
  Chan<int> q(2);
  EXPECT_TRUE(q.trySend(1));
  EXPECT_TRUE(q.trySend(2));
  EXPECT_FALSE(q.trySend(3));
  EXPECT_EQ(q.tryReceive(), 1);
  EXPECT_TRUE(q.trySend(3));
  EXPECT_EQ(q.tryReceive(), 2);
  EXPECT_EQ(q.tryReceive(), 3);
  EXPECT_EQ(q.tryReceive(), std::nullopt);
}

TEST(Chan, BlockingSendAndReceiveEndWithTheirContext) {
  Chan<int> q(1);
  const Context ctx = Context::root();
  ASSERT_TRUE(q.trySend(1));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(q.send(2, ctx));  // full until the context ends
  canceller.join();
  Chan<int> empty(1);
  EXPECT_EQ(empty.receive(ctx), std::nullopt);
}

TEST(Chan, SendRefusesAnEndedContextOrAClosedQueueEvenWithRoom) {
  Chan<int> q(2);
  const Context ended = Context::root();
  ended.cancel();
  EXPECT_FALSE(q.send(1, ended));
  q.close();
  EXPECT_FALSE(q.send(2, Context::root()));
  EXPECT_EQ(q.tryReceive(), std::nullopt);
}

TEST(Chan, BlockingSendWaitsForRoomAndDeliversTheItemIntact) {
  // A move-only item: the attempt made before waiting must leave it in place.
  Chan<std::unique_ptr<int>> q(1);
  const Context ctx = Context::root();
  ASSERT_TRUE(q.trySend(std::make_unique<int>(1)));
  std::thread producer([&] { EXPECT_TRUE(q.send(std::make_unique<int>(2), ctx)); });
  std::this_thread::sleep_for(20ms);  // the producer finds the queue full and waits
  auto first = q.receive(ctx);
  auto second = q.receive(ctx);
  producer.join();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(**second, 2);
}

TEST(Select, RunsExactlyOneReadyHandler) {
  ManualClock clock;
  Chan<int> a(4), b(4);
  ASSERT_TRUE(a.trySend(1));
  ASSERT_TRUE(b.trySend(2));
  int got = 0;
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    Select(clock)
        .onReceive(a, [&](int v) { got += v, ++runs; })
        .onReceive(b, [&](int v) { got += v * 10, ++runs; })
        .wait();
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(got, 21);
}

TEST(Select, DeadlineFiresOnlyWhenTheClockReachesIt) {
  ManualClock clock;
  const Context ctx = Context::root();
  const TimePoint deadline = clock.now() + 90s;
  std::atomic<bool> fired{false};
  std::thread loop([&] {
    Select(clock).onCancel(ctx, [] {}).onDeadline(deadline, [&] { fired = true; }).wait();
  });
  clock.awaitSleepers(1);
  clock.advance(89s);
  clock.awaitSleepers(1);
  EXPECT_FALSE(fired);
  clock.advance(1s);
  loop.join();
  EXPECT_TRUE(fired);
}

TEST(Select, WakesForAQueueItemSentFromAnotherThread) {
  Chan<int> q(1);
  const Context ctx = Context::root();
  int got = 0;
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(q.trySend(7));
  });
  Select().onCancel(ctx, [] {}).onReceive(q, [&](int v) { got = v; }).wait();
  sender.join();
  EXPECT_EQ(got, 7);
}

TEST(Ticker, DeliversOneLateTickAndDropsTheMissedOnes) {
  ManualClock clock;
  Ticker ticker(clock, 20s);
  int ticks = 0;
  auto poll = [&] {
    // A deadline equal to "now" makes the wait return when nothing else is ready.
    Select(clock).onTick(&ticker, [&] { ++ticks; }).onDeadline(clock.now(), [] {}).wait();
  };
  clock.advance(70s);  // three periods missed
  poll();
  EXPECT_EQ(ticks, 1);
  poll();
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(ticker.next(), clock.now() + 10s);  // back on the 20 s grid
}

TEST(SleepFor, ReturnsFalseWhenCancelled) {
  ManualClock clock;
  const Context ctx = Context::root();
  std::thread t([&] { EXPECT_FALSE(sleepFor(ctx, clock, 3s)); });
  clock.awaitSleepers(1);
  ctx.cancel();
  t.join();
  std::thread t2([&] { EXPECT_TRUE(sleepFor(Context::root(), clock, 3s)); });
  clock.awaitSleepers(1);
  clock.advance(3s);
  t2.join();
}

// A worker whose running item waits until the test lets it go.
struct HeldWorker {
  SerialWorker worker{3, 10};
  std::promise<void> release;
  std::vector<int> ran;  // written by the worker only, read after flush/stop
  HeldWorker() {
    EXPECT_TRUE(worker.post([f = release.get_future().share()] { f.wait(); }));
  }
};

TEST(SerialWorker, RunsItemsInOrderWithinItsBoundsAndAlwaysTakesTheUnbounded) {
  HeldWorker h;
  // Three items at most, ten units of cost at most, counting the held one.
  EXPECT_TRUE(h.worker.post([&] { h.ran.push_back(1); }, 6));
  EXPECT_FALSE(h.worker.post([&] { h.ran.push_back(0); }, 5)) << "cost over the bound";
  EXPECT_TRUE(h.worker.post([&] { h.ran.push_back(2); }, 4));
  EXPECT_FALSE(h.worker.post([&] { h.ran.push_back(0); })) << "count over the bound";
  const auto poster = h.worker.poster();
  EXPECT_FALSE(poster([&] { h.ran.push_back(0); }));
  EXPECT_TRUE(poster.always([&] { h.ran.push_back(3); }));
  h.release.set_value();
  ASSERT_TRUE(h.worker.flush());
  EXPECT_EQ(h.ran, (std::vector<int>{1, 2, 3}));
  // Room again once the items have run.
  EXPECT_TRUE(h.worker.post([&] { h.ran.push_back(4); }, 10));
  ASSERT_TRUE(h.worker.flush());
  EXPECT_EQ(h.ran.back(), 4);
}

TEST(SerialWorker, StopWaitsForTheRunningItemDropsTheRestAndRefusesMore) {
  HeldWorker h;
  auto kept = std::make_shared<int>(0);
  EXPECT_TRUE(h.worker.post([&h, kept] { h.ran.push_back(1); }));
  const auto poster = h.worker.poster();
  std::thread stopper([&] { h.worker.stop(); });
  // Once stop() has begun, nothing more is taken.
  while (poster.always([] {}))
    std::this_thread::yield();
  h.release.set_value();
  stopper.join();
  EXPECT_TRUE(h.ran.empty());
  EXPECT_EQ(kept.use_count(), 1) << "the dropped item is released by stop()";
  EXPECT_FALSE(poster.always([] {}));
  EXPECT_FALSE(h.worker.flush());
}

TEST(Publication, CallsOutsideTheOwnersLockInTheOrderOfTheChanges) {
  std::mutex mu;
  Publication published;
  std::string state;
  std::vector<std::string> seen;
  // The hook takes the owner's lock itself: it would deadlock if it ran under it, and it
  // changes the state again, which the running publisher publishes after it.
  std::function<void(const std::string&)> hook = [&](const std::string& s) {
    std::unique_lock lock(mu);
    seen.push_back(s);
    if (s == "a") {
      state = "b";
      published.changed(lock, [&] { return [&hook, s = state] { hook(s); }; });
    }
  };
  std::unique_lock lock(mu);
  state = "a";
  published.changed(lock, [&] { return [&hook, s = state] { hook(s); }; });
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// An owner whose state is one text; `made` is the order of its changes, `seen` what the hook
// was called with. `onHook` runs in the hook after the text is recorded.
struct PublishingOwner {
  std::mutex mu;
  Publication published;
  std::string state;              // guarded by mu
  std::vector<std::string> made;  // guarded by mu
  std::mutex seenMu;
  std::vector<std::string> seen;  // guarded by seenMu
  std::function<void(const std::string&)> onHook;

  void record(const std::string& s) {
    std::lock_guard lock(seenMu);
    seen.push_back(s);
  }
  // `before` runs under the lock when the change's call is made.
  void change(const std::string& s, const std::function<void()>& before = {}) {
    std::unique_lock lock(mu);
    state = s;
    made.push_back(s);
    published.changed(lock, [&] {
      if (before) before();
      return [this, copy = state] {
        record(copy);
        if (onHook) onHook(copy);
      };
    });
  }
  std::vector<std::string> seenNow() {
    std::lock_guard lock(seenMu);
    return seen;
  }
};

TEST(Publication, EveryChangeMadeWhileTheHookIsBusyIsPublishedInTheOrderMade) {
  PublishingOwner owner;
  testing::Gate entered, release;
  owner.onHook = [&](const std::string& s) {
    if (s != "a") return;
    entered.open();
    release.wait();
  };
  std::thread first([&] { owner.change("a"); });
  entered.wait();
  std::vector<std::thread> others;
  for (const char* s : {"b", "c", "d", "e"})
    others.emplace_back([&owner, s] { owner.change(s); });
  // Every change is made while the first call is still in the hook.
  for (;;) {
    std::unique_lock lock(owner.mu);
    if (owner.made.size() == 5) break;
    lock.unlock();
    std::this_thread::yield();
  }
  release.open();
  first.join();
  for (auto& t : others)
    t.join();
  std::lock_guard lock(owner.mu);
  EXPECT_EQ(owner.seenNow(), owner.made);
}

TEST(Publication, ACallerReturnsOnlyOnceItsOwnChangeHasBeenPublished) {
  PublishingOwner owner;
  testing::Gate entered, release;
  owner.onHook = [&](const std::string& s) {
    if (s != "a") return;
    entered.open();
    release.wait();
  };
  std::thread first([&] { owner.change("a"); });
  entered.wait();
  // The second change is made while the first is in the hook; what its caller does next (an
  // event of its own) must follow its publication.
  std::thread second([&] {
    owner.change("b", [&] { release.open(); });
    owner.record("after b");
    release.open();
  });
  first.join();
  second.join();
  EXPECT_EQ(owner.seenNow(), (std::vector<std::string>{"a", "b", "after b"}));
}

}  // namespace
}  // namespace kelto
