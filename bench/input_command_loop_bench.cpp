// One request/reply exchange of kelto-input's command loop, on the recording poster: handled in
// place, and through the loop's pipes as the core drives it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "input/command_loop.h"
#include "input/recording_poster.h"

namespace kelto::input {
namespace {

// Posts nothing and keeps nothing, so that a long run does not grow.
class DiscardingPoster final : public EventPoster {
 public:
  bool trusted() override { return true; }
  std::vector<Monitor> monitors() override { return {}; }
  Point pointerLocation() override { return {}; }
  void postMouse(MouseEventType, Point at, MouseButton, EventFlags) override {
    benchmark::DoNotOptimize(at);
  }
  void postScroll(std::int32_t, std::int32_t, EventFlags) override {}
  void postKey(Key, bool, std::optional<EventFlags>) override {}
  void postText(std::u16string_view) override {}
};

constexpr std::string_view kMove = R"({"type":"mouse","event":"move","x":1279,"y":719})";

void BM_InputCommandLoopMouseMove(benchmark::State& state) {
  RecordingPoster poster;
  CommandLoop loop(poster);
  std::string reply;
  for (auto _ : state) {
    loop.handleLine(kMove, reply);
    benchmark::DoNotOptimize(reply.data());
    poster.records.clear();
  }
}
BENCHMARK(BM_InputCommandLoopMouseMove);

void BM_InputCommandLoopOverPipes(benchmark::State& state) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  DiscardingPoster poster;
  CommandLoop loop(poster);
  std::thread helper([&] { runCommandLoop(in[0], out[1], loop); });
  LineReader replies(out[0], 4096, kMaxLineBytes, LongLines::kCut);
  const Context ctx = Context::root();
  const std::string line = std::string(kMove) + "\n";
  for (auto _ : state) {
    writeAll(in[1], line);
    const auto reply = replies.next(ctx);
    benchmark::DoNotOptimize(reply);
  }
  close(in[1]);
  helper.join();
  close(in[0]);
  close(out[0]);
  close(out[1]);
}
BENCHMARK(BM_InputCommandLoopOverPipes)->UseRealTime();

}  // namespace
}  // namespace kelto::input
