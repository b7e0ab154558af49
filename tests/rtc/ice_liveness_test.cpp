#include "rtc/transport/ice_liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/clock.h"

namespace kelto::rtc {
namespace {

using Change = IceLiveness::Change;

struct Case {
  const char* name;
  std::vector<std::uint64_t> received;  // the count at each look
  std::vector<Change> expected;
};

TEST(IceLiveness, ReportsASilentPeerOnceAndItsReturnOnce) {
  const Change N = Change::None, L = Change::Lost, B = Change::Back;
  // The limit is 5 looks without growth, and counting starts from 0. A series of zeros is
  // therefore lost at the 5th look, while one of fours grows at the first look and is lost at the
  // 6th. Further silent looks report None.
  const Case cases[] = {
      {"steady traffic", {1, 2, 3, 4, 5, 6, 7}, {N, N, N, N, N, N, N}},
      {"silent for fewer looks than the limit",
       {1, 1, 1, 1, 2, 2, 2, 2, 3},
       {N, N, N, N, N, N, N, N, N}},
      {"silent from the start", {0, 0, 0, 0, 0}, {N, N, N, N, L}},
      {"silent, then back", {4, 4, 4, 4, 4, 4, 4, 4, 9, 10}, {N, N, N, N, N, L, N, N, B, N}},
      {"back, then silent again",
       {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2},
       {N, N, N, N, N, L, B, N, N, N, N, L}},
  };
  for (const auto& c : cases) {
    IceLiveness liveness(5);
    std::vector<Change> got;
    for (auto n : c.received)
      got.push_back(liveness.look(n));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelto::rtc

namespace kelto::rtc {
namespace {

// Consent on an injected clock: granted for 30 s after the pair works or the peer is last
// heard; past that nothing is granted, and a datagram heard later renews nothing. Its expiry
// is reported once.
TEST(IceConsent, LastsThirtySecondsFromTheLastRenewal) {
  ManualClock clock;
  IceConsent consent(clock);
  consent.grant();  // the pair works
  clock.advance(29900ms);
  EXPECT_TRUE(consent.granted()) << "29.9 s after the pair worked";
  EXPECT_FALSE(consent.expire());
  consent.renew();  // a datagram from the peer
  clock.advance(29900ms);
  EXPECT_TRUE(consent.granted()) << "29.9 s after the peer was heard";
  clock.advance(100ms);
  EXPECT_FALSE(consent.granted()) << "30 s after the peer was heard";
  consent.renew();
  EXPECT_FALSE(consent.granted()) << "a datagram after expiry renews nothing";
  EXPECT_TRUE(consent.expire());
  EXPECT_FALSE(consent.expire()) << "reported once";
  consent.grant();
  EXPECT_FALSE(consent.granted()) << "nor do the agent's checks once expiry is reported";
}

// Heard too late, before a look has noticed: expired all the same. The agent's checks
// answered meanwhile are fresh consent (RFC 7675's own kind).
TEST(IceConsent, AChecksAnswerBeforeTheLookIsFreshConsent) {
  ManualClock clock;
  IceConsent consent(clock);
  clock.advance(31s);
  consent.renew();
  EXPECT_FALSE(consent.granted());
  consent.grant();
  EXPECT_TRUE(consent.granted());
  EXPECT_FALSE(consent.expire());
}

}  // namespace
}  // namespace kelto::rtc
