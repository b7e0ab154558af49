#include <gtest/gtest.h>

#include <cstdint>

#include "bench/stream/floor_schedule.h"

namespace kelto::bench {
namespace {

// Every frame's datagrams, bursts and marker, walked as the replay walks them: the run's
// datagrams and bursts all go out, and each frame ends with a burst that carries its marker.
TEST(FloorSchedule, EveryFrameEndsWithItsMarkerAndTheCountsAreTheRuns) {
  struct Case {
    std::int64_t frames;
    std::uint64_t packets;
    std::int64_t waits;
  };
  const Case cases[] = {
      {900, 27998, 23760},  // H.264 at 8 Mbit/s, 30 fps: about one wake per datagram
      {900, 22113, 19620},  // VP8 at 8 Mbit/s
      {900, 28500, 36000},  // more wakes than datagrams: the pacer waking with nothing due
      {900, 27998, 0},      // unpaced: one burst per frame
      {30, 60, 300},        // more wakes than datagrams
      {7, 1, 3},            // fewer datagrams than frames
      {1, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.frames << " frames, " << c.packets << " packets, " << c.waits << " waits");
    FloorSchedule schedule(c.frames, c.packets, c.waits);
    std::uint64_t packets = 0;
    std::int64_t bursts = 0;
    std::int64_t framesWithDatagrams = 0;
    std::int64_t marked = 0;
    for (std::int64_t f = 0; f < schedule.frames(); ++f) {
      const auto sizes = schedule.next();
      ASSERT_FALSE(sizes.empty());
      std::uint64_t frame = 0;
      for (auto n : sizes)
        frame += n;
      packets += frame;
      bursts += static_cast<std::int64_t>(sizes.size());
      if (frame > 0) ++framesWithDatagrams;
      if (sizes.back() > 0) ++marked;
    }
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(bursts, c.frames + c.waits);
    EXPECT_EQ(marked, framesWithDatagrams);
    EXPECT_EQ(framesWithDatagrams,
              std::min<std::int64_t>(c.frames, static_cast<std::int64_t>(c.packets)));
  }
}

}  // namespace
}  // namespace kelto::bench
