/*
 * Checks how selectIceServers turns a configured server list into the STUN and TURN servers that
 * are kept, in what order, and how it counts the URLs it drops. The first test is table-driven:
 * rows build long inputs with numbered and concat, and the result is flattened by urlsOf so it can
 * be compared with plain strings. The second test checks that a single bad URL fails the whole
 * selection.
 */
#include "rtc/parse/ice_server_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::rtc {
namespace {

// Password, scheme and transport are not part of the string, so servers that differ only in those
// look alike. That is why the row with other credentials expects "r.test:3478/u" three times.
std::vector<std::string> urlsOf(const std::vector<SelectedIceServer>& kept) {
  std::vector<std::string> out;
  for (const auto& s : kept) {
    out.push_back(s.url.host + ":" + std::to_string(s.url.port) + "/" + s.username);
  }
  return out;
}

// `n` servers of one URL each: turn:t0.test, turn:t1.test, ...
std::vector<IceServer> numbered(const std::string& scheme, int n, int from = 0) {
  std::vector<IceServer> out;
  // `from` shifts the names: numbered("turns", 5, 4) gives t4 to t8, which do not collide with the
  // t0 to t3 of the turn: list before it.
  for (int i = from; i < from + n; ++i) {
    out.push_back({{scheme + ":t" + std::to_string(i) + ".test"}, "u", "p"});
  }
  return out;
}

// The fold over the comma operator inserts the lists left to right. Argument order therefore
// becomes server order, which decides who gets the limited places.
template <class... L>
std::vector<IceServer> concat(L... lists) {
  std::vector<IceServer> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

TEST(IceServerSelection, KeepsTheFirstDistinctServersTheAgentTakes) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    std::vector<std::string> stun;
    std::vector<std::string> turn;
    std::size_t repeated;
    std::size_t leftOut;
  };
  std::vector<std::string> firstEight, firstEightTls;
  for (int i = 0; i < 8; ++i) {
    // The URLs from numbered carry no port, so the expected strings hold the scheme's default:
    // 3478 for turn:, 5349 for turns:.
    firstEight.push_back("t" + std::to_string(i) + ".test:3478/u");
    firstEightTls.push_back("t" + std::to_string(i) + ".test:5349/u");
  }
  std::vector<IceServer> sameThousand(1000, IceServer{{"turns:relay.test"}, "u", "p"});
  // The two counts are separate: `repeated` is for URLs equal to one already taken, `leftOut` for
  // distinct ones beyond the limits of two STUN and eight TURN. In the mixed row, 3 STUN URLs lose
  // one and 4 + 5 TURN URLs lose one, so leftOut is 2.
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, 0, 0},
      {"repeats, whatever the case of the host",
       {{{"stun:s.test", "stun:S.TEST:3478", "turn:r.test"}, "u", "p"},
        {{"turn:R.Test:3478?transport=udp", "stun:s.test"}, "u", "p"}},
       {"s.test:3478/u"},
       {"r.test:3478/u"},
       3,
       0},
      {"one server under other credentials, or another transport, is another allocation",
       {{{"turn:r.test"}, "u", "p"},
        {{"turn:r.test"}, "v", "p"},
        {{"turn:r.test"}, "u", "q"},
        {{"turn:r.test?transport=tcp"}, "u", "p"}},
       {},
       {"r.test:3478/u", "r.test:3478/v", "r.test:3478/u", "r.test:3478/u"},
       0,
       0},
      {"a thousand distinct TURN servers", numbered("turns", 1000), {}, firstEightTls, 0, 992},
      {"the same server a thousand times", sameThousand, {}, {"relay.test:5349/u"}, 999, 0},
      {"more than eight TURN servers: the first eight, in order",
       numbered("turn", 9),
       {},
       firstEight,
       0,
       1},
      {"mixed: one STUN list, turn: and turns: share the eight",
       concat(numbered("stun", 3), numbered("turn", 4), numbered("turns", 5, 4)),
       {"t0.test:3478/u", "t1.test:3478/u"},
       {"t0.test:3478/u", "t1.test:3478/u", "t2.test:3478/u", "t3.test:3478/u", "t4.test:5349/u",
        "t5.test:5349/u", "t6.test:5349/u", "t7.test:5349/u"},
       0,
       2},
  };
  for (const auto& c : cases) {
    auto got = selectIceServers(c.servers);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(urlsOf(got->stun), c.stun) << c.name;
    EXPECT_EQ(urlsOf(got->turn), c.turn) << c.name;
    EXPECT_EQ(got->repeated, c.repeated) << c.name;
    EXPECT_EQ(got->leftOut, c.leftOut) << c.name;
  }
}

TEST(IceServerSelection, AMalformedUrlIsAnErrorEvenPastTheBounds) {
  // In the second list the bad URL comes after 20 TURN servers, well past the eight that are kept,
  // so selection may not stop parsing once its places are full.
  for (const auto& servers : {
           std::vector<IceServer>{{{"stun:s.test", "http://x"}, "", ""}},
           concat(numbered("turn", 20), std::vector<IceServer>{{{"turn:[::1"}, "u", "p"}}),
       }) {
    EXPECT_FALSE(selectIceServers(servers).ok()) << servers.back().urls.back();
  }
}

}  // namespace
}  // namespace kelto::rtc
