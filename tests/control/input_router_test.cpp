#include "core/input_router.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/dc_json.h"

namespace kelto::core {
namespace {

// The defaulted comparison lets a test check a whole sequence of calls, order included, in one
// EXPECT_EQ.
struct routed {
  std::int64_t rw = 0;
  std::int64_t rh = 0;
  std::string type;
  std::string monitor;
  bool operator==(const routed&) const = default;
};

class RecordingSink final : public inputSink {
 public:
  Status nativeInput(std::int64_t rw, std::int64_t rh, const dcJSON& m,
                     const nativeMonitor& monitor) override {
    // Recorded before the refusal check, so a refused message still shows up in `seen`.
    seen.push_back({rw, rh, m.Type, monitor.ID});
    if (refuse) return makeError("helper_unavailable");
    return {};
  }
  std::vector<routed> seen;
  bool refuse = false;
};

nativeMonitor named(std::string id) {
  nativeMonitor m;
  m.ID = std::move(id);
  return m;
}

TEST(InputRouterTest, RoutesOntoTheMonitorSelectedAtEachMessage) {
  RecordingSink sink;
  captureGeometry frames;
  frames.update(1280, 720);
  nativeMonitor selected = named("main");
  const inputRouter router(
      inputRouterDeps{.sink = sink, .frames = frames, .selectedMonitor = [&] { return selected; }});

  dcJSON move;
  move.Type = "mouse";
  move.Event = "move";
  EXPECT_TRUE(router.route(move).ok());
  move.W = 200;
  move.H = 100;
  EXPECT_TRUE(router.route(move).ok());

  selected = named("side");
  frames.update(1920, 1080);
  EXPECT_TRUE(router.route(keyMessage("down", 65)).ok());

  EXPECT_EQ(sink.seen, (std::vector<routed>{{1280, 720, "mouse", "main"},
                                            {200, 100, "mouse", "main"},
                                            {1920, 1080, "key", "side"}}));
}

TEST(InputRouterTest, TheSinksRefusalIsTheAnswer) {
  RecordingSink sink;
  sink.refuse = true;
  captureGeometry frames;
  const inputRouter router(inputRouterDeps{
      .sink = sink, .frames = frames, .selectedMonitor = [] { return named("main"); }});
  const Status s = router.route(keyMessage("up", 65));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "helper_unavailable");
  EXPECT_EQ(sink.seen.size(), 1u);
}

}  // namespace
}  // namespace kelto::core
