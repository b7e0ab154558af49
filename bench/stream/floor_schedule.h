// The floor's schedule: how the replay of a real-time run (stream_bench's replayFloor) spreads
// the run's datagrams over its frames and bursts. Kept apart from the replay so that a test can
// check the counts without sockets or clocks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelto::bench {

// The datagrams of each burst of each frame, frame after frame: `packets` datagrams over
// `frames` frames in `frames + waits` bursts (one per pacer wake plus one at each frame's end),
// the bursts and datagrams spread evenly, each frame getting its running share rounded. The
// frame's last datagram carries the marker, so the last burst of a frame never comes out empty
// while the frame has a datagram: a burst share that rounds to nothing moves into the frame's
// last burst (the number of bursts, and so of waits, is kept).
class FloorSchedule {
 public:
  FloorSchedule(std::int64_t frames, std::uint64_t packets, std::int64_t waits)
      : frames_(std::max<std::int64_t>(frames, 0)),
        bursts_(frames_ > 0 ? static_cast<double>(std::max<std::int64_t>(waits, 0) + frames_) /
                                  static_cast<double>(frames_)
                            : 0),
        perFrame_(frames_ > 0 ? static_cast<double>(packets) / static_cast<double>(frames_) : 0) {}

  std::int64_t frames() const { return frames_; }

  // The sizes of frame `f`'s bursts, in order; frames are asked for in order from 0.
  std::vector<std::size_t> next() {
    const auto f = static_cast<double>(next_);
    ++next_;
    const auto count =
        static_cast<std::size_t>(std::max(1.0, std::floor(bursts_ * (f + 1)) - burstsDone_));
    burstsDone_ += static_cast<double>(count);
    const auto frameEnd = static_cast<std::uint64_t>(std::llround(perFrame_ * (f + 1)));
    const std::uint64_t framePackets = frameEnd - std::min(frameEnd, sent_);
    std::vector<std::size_t> sizes(count, 0);
    std::uint64_t given = 0;
    for (std::size_t b = 0; b + 1 < count; ++b) {
      const auto due = static_cast<std::uint64_t>(
          std::llround(static_cast<double>(framePackets) * static_cast<double>(b + 1) /
                       static_cast<double>(count)));
      sizes[b] = static_cast<std::size_t>(due - std::min(due, given));
      given += sizes[b];
    }
    // The rest, at least one datagram whenever the frame has one, ends the frame.
    if (given == framePackets && given > 0) {
      for (std::size_t b = count - 1; b-- > 0;) {
        if (sizes[b] == 0) continue;
        --sizes[b];
        --given;
        break;
      }
    }
    sizes[count - 1] = static_cast<std::size_t>(framePackets - given);
    sent_ += framePackets;
    return sizes;
  }

 private:
  std::int64_t frames_;
  double bursts_;    // bursts per frame
  double perFrame_;  // datagrams per frame
  std::int64_t next_ = 0;
  double burstsDone_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace kelto::bench
