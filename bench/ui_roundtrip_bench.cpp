// The UI shell's command round trip against the real kelto-desk-core: one command line written
// to its standard input until its response line is read from its standard output, as the UI
// shell drives it. Beside it the limit: the same exchange with a child that only echoes each
// line back (cat), and with a thread of this process behind two pipes.
//
// The core's signalling and panel origins point at a closed loopback port, so it runs its
// start-up and keeps retrying the session creation in the background, as it does while
// offline; its home folder is a fresh temporary one.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "bench/latency.h"

using namespace kelto;
using kelto::bench::Latencies;
using kelto::bench::LineSource;

namespace {

constexpr int kIterations = 20000;

// A private temporary folder, removed with everything in it.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string commandLine(std::int64_t id, const char* method) {
  return R"({"type":"cmd","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":null})" + "\n";
}

// Reads lines until the response to `id`; events that arrive meanwhile are skipped.
bool awaitResponse(LineSource& in, std::int64_t id, std::string& line) {
  const std::string prefix = R"({"type":"resp","id":)" + std::to_string(id) + ",";
  for (int skipped = 0; skipped < 1000; ++skipped) {
    if (!in.next(line)) return false;
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

void BM_UiCommandRoundTrip(benchmark::State& state, const char* method) {
  ::signal(SIGPIPE, SIG_IGN);
  TempHome home;
  Context ctx = Context::root().child();
  ProcessOptions o;
  o.program = KELTO_DESK_CORE_PATH;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                   "HOME=" + home.path(),
                                   "XDG_CONFIG_HOME=" + home.path() + "/config",
                                   "XDG_CACHE_HOME=" + home.path() + "/cache",
                                   "TARVO_SERVER_HTTP=http://127.0.0.1:9",
                                   "TARVO_PANEL_ORIGIN=http://127.0.0.1:9"};
  o.in = ProcessOptions::Stdin::Pipe;
  o.out = ProcessOptions::Stdout::Pipe;
  auto proc = Process::start(ctx, std::move(o));
  if (!proc) {
    state.SkipWithError("kelto-desk-core could not be started");
    return;
  }
  LineSource out(proc->stdoutFd());
  std::string line;
  // The first answer also waits out the start-up.
  if (!writeAll(proc->stdinFd(), commandLine(1, method)) || !awaitResponse(out, 1, line)) {
    state.SkipWithError("no response from kelto-desk-core");
    return;
  }
  Latencies latencies(kIterations);
  std::int64_t id = 2;
  std::string command;
  for (auto _ : state) {
    command = commandLine(id, method);
    const auto t0 = std::chrono::steady_clock::now();
    if (!writeAll(proc->stdinFd(), command) || !awaitResponse(out, id, line)) {
      state.SkipWithError("no response from kelto-desk-core");
      break;
    }
    latencies.add(std::chrono::steady_clock::now() - t0);
    ++id;
  }
  latencies.report(state);
  state.counters["response_bytes"] = static_cast<double>(line.size());
  proc->closeStdin();
  (void)proc->wait();
}
BENCHMARK_CAPTURE(BM_UiCommandRoundTrip, state_get, "state.get")
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_UiCommandRoundTrip, capabilities_get, "capabilities.get")
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One command-sized line through a child that echoes it: the least a round trip to another
// process over two pipes can cost on this machine.
void BM_PipeRoundTripProcess(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  Context ctx = Context::root().child();
  ProcessOptions o;
  o.program = "cat";
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.in = ProcessOptions::Stdin::Pipe;
  o.out = ProcessOptions::Stdout::Pipe;
  auto proc = Process::start(ctx, std::move(o));
  if (!proc) {
    state.SkipWithError("cat could not be started");
    return;
  }
  LineSource out(proc->stdoutFd());
  const std::string command = commandLine(4711, "state.get");
  std::string line;
  Latencies latencies(kIterations);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!writeAll(proc->stdinFd(), command) || !out.next(line)) {
      state.SkipWithError("the echo stopped");
      break;
    }
    latencies.add(std::chrono::steady_clock::now() - t0);
  }
  latencies.report(state);
  proc->closeStdin();
  (void)proc->wait();
}
BENCHMARK(BM_PipeRoundTripProcess)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same with the echo on a thread of this process.
void BM_PipeRoundTripThread(benchmark::State& state) {
  int toEcho[2];
  int fromEcho[2];
  if (::pipe(toEcho) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  UniqueFd echoIn(toEcho[0]), requests(toEcho[1]);
  if (::pipe(fromEcho) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  UniqueFd replies(fromEcho[0]);
  UniqueFd echoOut(fromEcho[1]);
  std::jthread echo([in = echoIn.get(), out = echoOut.get()] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0 || !writeAll(out, {buf, static_cast<std::size_t>(n)})) return;
    }
  });
  LineSource out(replies.get());
  const std::string command = commandLine(4711, "state.get");
  std::string line;
  Latencies latencies(kIterations);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!writeAll(requests.get(), command) || !out.next(line)) {
      state.SkipWithError("the echo stopped");
      break;
    }
    latencies.add(std::chrono::steady_clock::now() - t0);
  }
  latencies.report(state);
  requests.reset();  // the echo thread sees the end of its input and returns
}
BENCHMARK(BM_PipeRoundTripThread)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
