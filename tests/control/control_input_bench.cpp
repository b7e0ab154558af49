// Latency of one viewer input message: a "mouse" move arriving on the control channel, through
// the input bridge and the paste-shortcut rewriter, to the real kelto-input on a private Xvfb
// display and back with its reply. Reports the median and the 99th percentile per message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "../core/recording_sink.h"
#include "base/env.h"
#include "core/control_channel.h"
#include "core/host.h"
#include "core/native_input.h"
#include "fake_data_channel.h"
#include "x_test_display.h"

namespace kelto::core {
namespace {

void BM_MouseMoveToHelperReply(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  auto xvfb = input::testing::XvfbServer::start(1280, 720);
  if (!xvfb) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  setEnv("DISPLAY", xvfb->name());
  nativeHelperOptions options;
  options.path = KELTO_INPUT_BINARY;
  nativeHelper helper(options);
  nativeInputBridge bridge(helper);
  const nativeMonitor monitor = bridge.nativeMonitors().front();

  testing::RecordingSink sink;
  desktopHost host(Context::root(), sink);
  host.state().setActive(true);
  auto dc = std::make_shared<testing::FakeDataChannel>();
  auto geometry = std::make_shared<captureGeometry>();
  geometry->update(1280, 720);
  std::vector<nativeMonitor> list{monitor};
  auto channel = newControlChannel(
      controlChannelDeps{.ctx = Context::root(),
                         .host = host,
                         .dc = dc,
                         .geometry = geometry,
                         .input =
                             [&](const dcJSON& m) {
                               const frameSize size = geometry->inputDimensions(m);
                               return bridge.nativeInput(size.width, size.height, m, monitor);
                             },
                         .monitors = [&] { return list; },
                         .captureSelect = [](std::int64_t) { return Result<void>{}; },
                         .selectedIndex = [] { return std::int64_t{0}; }});
  testing::settleOn(*dc, channel);

  std::vector<std::string> messages;
  for (int i = 0; i < 256; ++i) {
    messages.push_back(R"({"type":"mouse","event":"move","x":)" + std::to_string(i * 5) +
                       R"(,"y":)" + std::to_string(i * 2) + R"(,"w":1280,"h":720})");
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    dc->deliver(messages[i++ % messages.size()]);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!sink.lines().empty()) state.SkipWithError("an input message failed");
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_MouseMoveToHelperReply)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelto::core

BENCHMARK_MAIN();
