// ICE server host names: looked up side by side within one deadline, on an injected resolver
// and clock (no name ever leaves the machine: the fake answers for made-up names, and the
// system's resolver is only asked for "localhost").
#include "rtc/transport/ice_host_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/transport/peer_connection.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace std::chrono_literals;

namespace {

// Answers the hosts of `immediate` at once; every other lookup waits for answer() and may never
// get one.
class FakeResolver final : public IceHostResolver {
 public:
  // resolve() reads this map without taking mu_, so a test fills it before the first lookup starts
  // and leaves it alone afterwards.
  std::map<std::string, std::string> immediate;

  // An immediate host is recorded with an empty callback, so awaitLookups(), hosts() and
  // cancelled() still see it while answer() finds nothing to call for it. Any other host keeps its
  // callback in asked_ until answer() takes it out.
  void resolve(const std::string& host, const Context& cancel, Done done) override {
    if (auto it = immediate.find(host); it != immediate.end()) {
      {
        std::lock_guard lock(mu_);
        asked_.push_back({host, cancel, {}});
        cv_.notify_all();
      }
      // Runs on the caller's thread, before resolve() returns and after mu_ is released, so the
      // callback may use this resolver again without deadlocking.
      done(it->second);
      return;
    }
    std::lock_guard lock(mu_);
    asked_.push_back({host, cancel, std::move(done)});
    cv_.notify_all();
  }

  // Waits (10 s at most) until `n` lookups have started.
  bool awaitLookups(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return asked_.size() >= n; });
  }
  // Moves the callback out under the lock and calls it outside, on the test's thread. The ASSERT
  // ends only this function: the test is marked failed but carries on after the call.
  void answer(const std::string& host, Result<std::string> address) {
    Done done;
    {
      std::lock_guard lock(mu_);
      for (auto& a : asked_) {
        if (a.host == host && a.done) done = std::move(a.done);
      }
    }
    ASSERT_TRUE(done) << host << " was not looked up";
    done(std::move(address));
  }
  // Sorted, because lookups may start in any order. Duplicates stay in, so a host asked for twice
  // makes a comparison with a list of single names fail.
  std::vector<std::string> hosts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& a : asked_)
      out.push_back(a.host);
    std::sort(out.begin(), out.end());
    return out;
  }
  // False can also mean that the host was never looked up, so a test first makes sure that the
  // lookup has started.
  bool cancelled(const std::string& host) {
    std::lock_guard lock(mu_);
    for (const auto& a : asked_) {
      if (a.host == host) return a.cancel.cancelled();
    }
    return false;
  }

 private:
  // Entries stay in asked_ after their answer, which lets a test ask about their cancellation once
  // the whole call is over.
  struct Lookup {
    std::string host;
    Context cancel;
    Done done;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Lookup> asked_;
};

}  // namespace

TEST(IceHosts, LookupsRunSideBySideAndTheLateOnesFailAtTheDeadline) {
  FakeResolver resolver;
  ManualClock clock;
  const std::vector<std::string> hosts{"stuck.test", "192.0.2.7", "relay.test", "::1", "late.test"};
  // resolveIceHosts() blocks until the answers or the deadline, so it needs its own thread while
  // the test plays resolver and clock. The future is declared last: its destructor waits for that
  // thread before the objects it refers to are destroyed.
  auto answers = std::async(std::launch::async, [&] {
    return resolveIceHosts(resolver, hosts, clock, 5s, Context::root());
  });
  // All three names are asked for before any of them has answered.
  ASSERT_TRUE(resolver.awaitLookups(3));
  EXPECT_EQ(resolver.hosts(), (std::vector<std::string>{"late.test", "relay.test", "stuck.test"}))
      << "addresses are their own answer";
  resolver.answer("relay.test", std::string("198.51.100.3"));
  resolver.answer("late.test", makeError("name not known"));
  // The call has to be waiting on the clock before time moves. If the clock jumped first, a
  // deadline counted from the later time would not be reached by the 5000 ms advanced below.
  clock.awaitSleepers(1);
  // 4999 ms and then 1 ms make exactly the 5 s timeout, so the pair pins the deadline from both
  // sides.
  clock.advance(4999ms);
  EXPECT_EQ(answers.wait_for(0s), std::future_status::timeout) << "the deadline has not passed";
  clock.advance(1ms);
  ASSERT_EQ(answers.wait_for(10s), std::future_status::ready);
  auto got = answers.get();
  ASSERT_EQ(got.size(), hosts.size());
  // Results keep the order of `hosts`, not of the answers: index 0 is stuck.test, which timed out,
  // and index 4 is late.test, which failed with its own error before the deadline.
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error().message, "no answer within 5000 ms");
  EXPECT_EQ(got[1].value(), "192.0.2.7");
  EXPECT_EQ(got[2].value(), "198.51.100.3");
  EXPECT_EQ(got[3].value(), "::1");
  ASSERT_FALSE(got[4].ok());
  EXPECT_EQ(got[4].error().message, "name not known");
  EXPECT_TRUE(resolver.cancelled("stuck.test")) << "a lookup still running is cancelled";
  // An answer after the deadline changes nothing.
  resolver.answer("stuck.test", std::string("203.0.113.9"));
}

TEST(IceHosts, AnswersInTimeEndTheWaitAtOnce) {
  FakeResolver resolver;
  // Both callbacks run inside resolve(), so this also covers answers that arrive before the caller
  // has begun to wait.
  resolver.immediate = {{"a.test", "192.0.2.1"}, {"b.test", "192.0.2.2"}};
  ManualClock clock;  // never advanced: the wait ends with the last answer
  auto answers = std::async(std::launch::async, [&] {
    return resolveIceHosts(resolver, {"a.test", "b.test"}, clock, 5s, Context::root());
  });
  ASSERT_EQ(answers.wait_for(10s), std::future_status::ready);
  auto got = answers.get();
  EXPECT_EQ(got.at(0).value(), "192.0.2.1");
  EXPECT_EQ(got.at(1).value(), "192.0.2.2");
}

TEST(IceHosts, AHostThatHangsLosesOnlyItsOwnServers) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->immediate = {{"relay.test", "127.0.0.1"}};
  ManualClock clock;
  std::mutex mu;
  std::vector<std::string> logged;
  PeerConnectionConfig config;
  config.localAddresses = {"127.0.0.1"};
  config.loopbackOnly = true;
  config.iceServers = {
      {{"stun:stuck.test:3478", "turns:stuck.test:5349"}, "user", "the-secret"},
      {{"turn:relay.test:3478?transport=udp"}, "user", "the-secret"},
      {{"stun:127.0.0.1:3478"}, "", ""},
  };
  config.hostResolver = resolver;
  config.clock = &clock;
  config.hostLookupTimeout = 3s;
  config.log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    logged.push_back(line);
  };
  auto created = std::async(std::launch::async, [&] { return PeerConnection::create(config); });
  ASSERT_TRUE(resolver->awaitLookups(2));
  EXPECT_EQ(resolver->hosts(), (std::vector<std::string>{"relay.test", "stuck.test"}))
      << "each host once, side by side";
  clock.awaitSleepers(1);
  // relay.test was answered at once, so stuck.test alone keeps create() waiting, and this single
  // step reaches its whole 3 s timeout.
  clock.advance(3s);
  ASSERT_EQ(created.wait_for(10s), std::future_status::ready);
  auto pc = created.get();
  ASSERT_TRUE(pc.ok()) << "the connection is built without the stuck host: " << pc.error().message;
  EXPECT_TRUE(resolver->cancelled("stuck.test"));
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u) << "one line for the host that was left out";
  // The 2 urls are the stun and turns entries of the first server; 3000 ms is hostLookupTimeout.
  EXPECT_EQ(logged[0],
            "ice server host stuck.test not resolved (no answer within 3000 ms): its 2 urls are "
            "left out");
  (*pc)->close();
}

TEST(IceHosts, CancellingTheConnectionsContextEndsItsLookupsAtOnce) {
  auto resolver = std::make_shared<FakeResolver>();
  ManualClock clock;  // never advanced: only the cancellation can end the wait
  const Context session = Context::root();
  PeerConnectionConfig config;
  config.localAddresses = {"127.0.0.1"};
  config.loopbackOnly = true;
  config.iceServers = {{{"turn:stuck.test:3478"}, "user", "the-secret"}};
  config.hostResolver = resolver;
  config.clock = &clock;
  // The connection gets a child context, so cancelling `session` below has to reach the lookup
  // through its parent.
  config.cancel = session.child();
  // Cancellation must make create() fail, not go on with the server dropped as a timeout would, so
  // any log line fails the test.
  config.log = [](const std::string& line) { ADD_FAILURE() << "nothing is left out: " << line; };
  auto created = std::async(std::launch::async, [&] { return PeerConnection::create(config); });
  ASSERT_TRUE(resolver->awaitLookups(1));
  session.cancel();
  // Kept before the clock is moved, so a create() that returns only because of that advance still
  // counts as a failure.
  const bool ended = created.wait_for(10s) == std::future_status::ready;
  if (!ended) clock.advance(config.hostLookupTimeout);  // lets create() return, so the test ends
  ASSERT_TRUE(ended) << "create() still waits for the lookup";
  auto pc = created.get();
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().message, kCanceled.message);
  EXPECT_TRUE(resolver->cancelled("stuck.test")) << "the lookup itself is told to end";
}

// Uses the real clock and resolver. Either loopback address passes, since which one localhost
// gives first depends on the machine's setup.
TEST(IceHosts, TheSystemResolverFindsLocalhost) {
  auto got =
      resolveIceHosts(*systemIceHostResolver(), {"localhost"}, systemClock(), 5s, Context::root());
  ASSERT_TRUE(got.at(0).ok()) << got.at(0).error().message;
  EXPECT_TRUE(got[0].value() == "127.0.0.1" || got[0].value() == "::1") << got[0].value();
}
