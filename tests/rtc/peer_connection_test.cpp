// The peer connection without a browser: offer/answer rules, local candidates on loopback,
// hooks, and what close leaves behind. (The browser tests cover connecting.)
#include "rtc/transport/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "rtc/transport/certificate.h"
#include "rtc/transport/network_thread.h"
#include "tests/rtc/loopback.h"
#include "tests/unit/thread_census.h"

namespace kelto::rtc {
namespace {

// Drives a PeerConnection, and the NetworkThread and Certificate it builds on, inside one process,
// with a stored Chromium offer as the remote side and loopback for gathering. Hooks run on the
// network thread and write into a Recorder under its mutex, while the test body waits on its
// condition variable. The first test walks the order a connection demands (offer, answer, local
// description, candidates, close) and tries wrong steps in between. The rest cover refused input,
// threads left behind, work and timers on the network thread, and certificates.
std::string chromiumOffer() {
  std::ifstream in(std::string(KELTO_RTC_FIXTURES) + "/chromium_offer_video_recvonly_control.sdp");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using kelto::testing::settledCount;
using kelto::testing::threadCount;

// Collects hook calls from the network thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CandidateInit> candidates;
  bool gathered = false;
  std::vector<PeerConnectionState> states;

  // The predicate runs with mu held, so it reads the fields directly and must not lock mu itself.
  // Returns false if it still does not hold after ten seconds.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

TEST(PeerConnection, AnswersAChromiumOfferAndGathersOnLoopback) {
  std::atomic<int> logged{0};
  auto config = onLoopback<PeerConnectionConfig>();
  config.log = [&](const std::string&) { ++logged; };
  auto pc = PeerConnection::create(config);
  ASSERT_TRUE(pc.ok()) << pc.error().message;
  Recorder rec;
  (*pc)->onLocalCandidate([&](const CandidateInit& c) {
    std::lock_guard lock(rec.mu);
    rec.candidates.push_back(c);
    rec.cv.notify_all();
  });
  (*pc)->onGatheringComplete([&] {
    std::lock_guard lock(rec.mu);
    rec.gathered = true;
    rec.cv.notify_all();
  });
  (*pc)->onConnectionState([&](PeerConnectionState s) {
    std::lock_guard lock(rec.mu);
    rec.states.push_back(s);
    rec.cv.notify_all();
  });

  EXPECT_FALSE((*pc)->createAnswer().ok()) << "no offer yet";
  EXPECT_FALSE(
      (*pc)->addRemoteCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "1", 1}).ok());
  ASSERT_TRUE((*pc)->setRemoteOffer(chromiumOffer()).ok());
  EXPECT_FALSE((*pc)->setRemoteOffer(chromiumOffer()).ok()) << "one offer per connection";
  auto answer = (*pc)->createAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  auto parsed = parseSdp(*answer);
  ASSERT_TRUE(parsed.ok());
  const SdpMedia& data = parsed->media[1];
  EXPECT_GE(data.attribute("ice-ufrag")->size(), 4u);
  EXPECT_GE(data.attribute("ice-pwd")->size(), 22u);
  auto fp = data.attribute("fingerprint");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->substr(0, 8), "sha-256 ");
  EXPECT_EQ(fp->size(), 8u + 32 * 3 - 1);

  EXPECT_FALSE((*pc)->setLocalDescription(*answer + "a=x\r\n").ok()) << "only our own answer";
  ASSERT_TRUE((*pc)->setLocalDescription(*answer).ok());
  ASSERT_TRUE(rec.waitFor([&] { return rec.gathered; }));
  {
    std::lock_guard lock(rec.mu);
    ASSERT_FALSE(rec.candidates.empty());
    for (const auto& c : rec.candidates) {
      auto cand = parseCandidate(c.candidate);
      ASSERT_TRUE(cand.ok()) << c.candidate;
      EXPECT_EQ(cand->address, "127.0.0.1");
      EXPECT_EQ(cand->type, "host");
      EXPECT_EQ(c.sdpMid, "1") << "the data section carries the bundle";
      EXPECT_EQ(c.sdpMLineIndex, 1);
    }
  }

  // Candidates the stack cannot use are skipped; malformed ones are errors.
  EXPECT_TRUE((*pc)->addRemoteCandidate({"candidate:1 1 udp 1 a-b.local 9 typ host", "1", 1}).ok());
  EXPECT_TRUE((*pc)->addRemoteCandidate({"candidate:1 1 udp 1 10.1.2.3 9 typ host", "1", 1}).ok());
  EXPECT_FALSE((*pc)->addRemoteCandidate({"candidate:garbage", "1", 1}).ok());
  // A flood of candidates is cut off.
  int accepted = 0;
  for (int port = 20000; port < 20100; ++port) {
    std::string c = "candidate:9 1 udp 1 127.0.0.1 " + std::to_string(port) + " typ host";
    accepted += (*pc)->addRemoteCandidate({c, "1", 1}).ok();
  }
  EXPECT_LT(accepted, 100);
  EXPECT_GE(accepted, 32);
  EXPECT_EQ((*pc)->droppedRemoteCandidates(), static_cast<std::uint64_t>(100 - accepted));
  EXPECT_EQ(logged.load(), 1) << "the drops are told once per connection";
  EXPECT_TRUE((*pc)->addRemoteCandidate({"", "1", 1}).ok()) << "end of candidates";

  (*pc)->close();
  (*pc)->close();
  EXPECT_EQ((*pc)->state(), PeerConnectionState::Closed);
  {
    std::lock_guard lock(rec.mu);
    ASSERT_FALSE(rec.states.empty());
    EXPECT_EQ(rec.states.back(), PeerConnectionState::Closed);
  }
  EXPECT_FALSE((*pc)->setLocalDescription(*answer).ok());
}

TEST(PeerConnection, RejectsUnusableOffersAndServers) {
  auto pc = PeerConnection::create(onLoopback<PeerConnectionConfig>());
  ASSERT_TRUE(pc.ok());
  EXPECT_FALSE((*pc)->setRemoteOffer("not sdp").ok());
  std::string noFingerprint = chromiumOffer();
  // Removes whole lines, the newline included (hence the + 1), until no fingerprint is left,
  // whether it stood at session level or in a media section.
  for (std::size_t at; (at = noFingerprint.find("a=fingerprint")) != std::string::npos;) {
    noFingerprint.erase(at, noFingerprint.find('\n', at) - at + 1);
  }
  EXPECT_FALSE((*pc)->setRemoteOffer(noFingerprint).ok());

  auto bad = onLoopback<PeerConnectionConfig>();
  // ICE servers are named by stun or turn URLs; another scheme is refused when the connection is
  // made, before an offer is involved.
  bad.iceServers = {IceServer{{"http://example.org"}, "", ""}};
  EXPECT_FALSE(PeerConnection::create(bad).ok());
}

// The signalling service's list may be of any length. Only the first eight distinct TURN
// servers reach the agent (a ninth failed every connection), and only those of them that are
// "turns:" start a TLS proxy, so a thousand such URLs cost eight proxy threads.
TEST(PeerConnection, ALongServerListIsCutToWhatTheAgentTakes) {
  std::thread([] {}).join();
  const int before = threadCount();
  auto config = onLoopback<PeerConnectionConfig>();
  for (int i = 0; i < 1000; ++i) {
    config.iceServers.push_back({{"turns:127.0.0.1:" + std::to_string(20000 + i)}, "u", "p"});
  }
  config.iceServers.push_back({{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"}, "u", "p"});
  std::vector<std::string> logged;
  config.log = [&](const std::string& line) { logged.push_back(line); };
  auto pc = PeerConnection::create(config);
  ASSERT_TRUE(pc.ok()) << pc.error().message;
  // The network thread, GLib's worker and one acceptor per proxy.
  EXPECT_LE(threadCount(), before + 2 + static_cast<int>(kMaxTurnServers));
  EXPECT_EQ(logged, std::vector<std::string>{"ice servers: 0 repeated and 993 further urls left "
                                             "out (at most 2 stun and 8 turn servers are used)"});
  ASSERT_TRUE((*pc)->setRemoteOffer(chromiumOffer()).ok());
  EXPECT_TRUE((*pc)->createAnswer().ok());
  (*pc)->close();
}

TEST(PeerConnection, NothingIsLeftRunningAfterTheLastConnection) {
  // The thread sanitizer starts a thread of its own with the process's first thread: started
  // here, it is in every count below.
  std::thread([] {}).join();
  const int before = threadCount();
  for (int i = 0; i < 3; ++i) {
    auto pc = PeerConnection::create(onLoopback<PeerConnectionConfig>());
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE((*pc)->setRemoteOffer(chromiumOffer()).ok());
    auto answer = (*pc)->createAnswer();
    ASSERT_TRUE(answer.ok());
    // The connection goes out of scope right after this without close(), possibly while it still
    // gathers, so its destruction alone has to end its threads.
    ASSERT_TRUE((*pc)->setLocalDescription(*answer).ok());
  }
  // GLib's own worker thread may have started with the first agent and stays for the process.
  EXPECT_LE(settledCount(threadCount, [&](int n) { return n <= before + 1; }), before + 1);
}

TEST(NetworkThread, InvokePostAndTimersRunOnTheThread) {
  auto t = NetworkThread::acquire();
  EXPECT_FALSE(t->isCurrent());
  EXPECT_TRUE(t->invoke([&] { return t->isCurrent(); }));
  // Queued behind the task that waits for it, the inner call would never run and both would hang.
  EXPECT_EQ(t->invoke([&] { return t->invoke([] { return 7; }); }), 7)
      << "nested invoke runs inline";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  NetworkThread::Timer cancelled;
  NetworkThread::Timer fired;
  // Everything is set up within one task on the thread, so neither the timers nor the posted tasks
  // can run before cancel(). The expected order is then 1 and 2 from the queue and 3 after 30 ms.
  // A timer that survived its cancel would put 99 in third place and fail the comparison.
  t->invoke([&] {
    cancelled = t->startTimer(std::chrono::milliseconds(20), [&] {
      std::lock_guard lock(mu);
      order.push_back(99);
    });
    fired = t->startTimer(std::chrono::milliseconds(30), [&] {
      std::lock_guard lock(mu);
      order.push_back(3);
      cv.notify_all();
    });
    t->post([&] {
      std::lock_guard lock(mu);
      order.push_back(1);
    });
    t->post([&] {
      std::lock_guard lock(mu);
      order.push_back(2);
    });
    cancelled.cancel();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  lock.unlock();
  // The timer handle is let go on the thread that made it, after mu has been released.
  t->invoke([&] { fired = {}; });
}

TEST(NetworkThread, ALastHolderOnTheThreadItselfLeavesItForTheNextAcquireToStop) {
  std::weak_ptr<NetworkThread> first;
  {
    auto t = NetworkThread::acquire();
    first = t;
    std::promise<void> released;
    auto done = released.get_future();
    // The only holder moves onto the thread and lets go there.
    NetworkThread* raw = t.get();
    // raw is fetched beforehand because the closure takes t over. The lambda is mutable so that it
    // can reset its own copy, the last reference, on the network thread.
    raw->post([held = std::move(t), &released]() mutable {
      held.reset();
      // Signalled after the reset, so that the weak pointer has expired once the wait below
      // succeeds.
      released.set_value();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  EXPECT_TRUE(first.expired());
  // The next acquire() gets a working thread and stops the retired one. Asked from a thread of
  // its own, so that a hang fails here instead of stopping the test program.
  auto answered = std::make_shared<std::promise<int>>();
  auto answer = answered->get_future();
  // The thread shares ownership of the promise: once detached it can outlive this function, and a
  // reference to a local would dangle.
  std::thread asker([answered] {
    auto next = NetworkThread::acquire();
    answered->set_value(next->invoke([] { return 7; }));
  });
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Destroying a joinable std::thread ends the process, so it is detached before FAIL() returns.
    asker.detach();
    FAIL() << "acquire() hung on the thread released on itself";
  }
  asker.join();
  EXPECT_EQ(answer.get(), 7);
}

TEST(Certificate, FreshEcdsaWithSha256Fingerprint) {
  auto a = Certificate::generate();
  auto b = Certificate::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  // A new key for each certificate, so two of them cannot share a fingerprint.
  EXPECT_NE(a->fingerprintLine(), b->fingerprintLine());
  EXPECT_EQ(EVP_PKEY_get_base_id(a->key()), EVP_PKEY_EC);
  auto fp = certificateFingerprint(a->x509(), "sha-256");
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ("sha-256 " + *fp, a->fingerprintLine());
  EXPECT_FALSE(certificateFingerprint(a->x509(), "md5").ok());
}

}  // namespace
}  // namespace kelto::rtc
