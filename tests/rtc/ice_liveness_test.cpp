/*
 * Feeds IceLiveness a series of received counts, one per look, and compares the change it reports
 * each time.
 */
#include "rtc/ice_liveness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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
