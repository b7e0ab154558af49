// newPeerConnection: candidate gathering by policy and the pacing bitrate check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "rtc/media/media_peer_connection.h"
#include "tests/rtc/loopback.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

namespace {

// Builds real peer connections on loopback and checks which ICE candidates they report and when
// construction is refused. The hooks fill this struct under `mu`, and gather() waits on `cv` until
// `complete` is set, so a test looks at `candidates` only after gathering has ended.
struct Gathered {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  bool complete = false;
};

// Builds a connection for the fixture offer with this ICE transport policy, answers, and waits
// for the end of gathering.
void gather(IceTransportPolicy policy, Gathered& g) {
  std::atomic<std::uint64_t> gen{0};
  auto opts = onLoopback<MediaPeerConnectionOptions>();
  opts.iceTransportPolicy = policy;
  auto pc = newPeerConnection(
      {},
      [&](const std::string& candidate) {
        std::lock_guard lock(g.mu);
        g.candidates.push_back(candidate);
      },
      {}, 0, gen, [] { return std::int64_t{0}; }, opts);
  ASSERT_TRUE(pc.ok()) << pc.error().message;
  (*pc)->connection().onGatheringComplete([&] {
    std::lock_guard lock(g.mu);
    g.complete = true;
    g.cv.notify_all();
  });
  ASSERT_TRUE((*pc)->setRemoteOffer(fixture("chromium_offer_video_recvonly_control.sdp")).ok());
  auto answer = (*pc)->createAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE((*pc)->setLocalDescription(*answer).ok());
  std::unique_lock lock(g.mu);
  ASSERT_TRUE(g.cv.wait_for(lock, 10s, [&] { return g.complete; })) << "gathering did not end";
  // The hooks lock `g.mu` too: with it still held, a close() that waits for a running hook could
  // deadlock.
  lock.unlock();
  (*pc)->close();
}

}  // namespace

TEST(NewPeerConnection, EveryLocalCandidateIsHandedOnWithTheFourKeys) {
  Gathered g;
  gather(IceTransportPolicy::All, g);
  ASSERT_FALSE(g.candidates.empty()) << "host candidates";
  for (const auto& candidate : g.candidates) {
    // Parsing proves valid JSON; the searches below run on the raw text, so they also pin the
    // spelling, with no space after a colon.
    auto doc = json::parseObject(candidate);
    ASSERT_TRUE(doc.ok()) << candidate;
    EXPECT_EQ(candidate.find(R"("usernameFragment":null)") != std::string::npos, true) << candidate;
    for (const char* key : {R"("candidate":"candidate:)", R"("sdpMid":")", R"("sdpMLineIndex":)"})
      EXPECT_NE(candidate.find(key), std::string::npos) << key << " in " << candidate;
    EXPECT_NE(candidate.find(" typ host"), std::string::npos) << candidate;
  }
}

TEST(NewPeerConnection, RelayPolicyGathersNoHostCandidates) {
  Gathered g;
  // A fatal assertion leaves only gather() but still fails the test, so a list left empty by an
  // early exit cannot pass.
  gather(IceTransportPolicy::Relay, g);
  EXPECT_TRUE(g.candidates.empty()) << "no relay server: nothing to gather";
}

TEST(NewPeerConnection, BadPacingBitrateFailsTheConstruction) {
  std::atomic<std::uint64_t> gen{0};
  // A pacing bitrate of 0, as in gather(), is accepted; 1000001 comes back as an error, not
  // clamped.
  auto pc = newPeerConnection({}, {}, {}, 1000001, gen, {});
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().message, "invalid screen pacing bitrate");
}
