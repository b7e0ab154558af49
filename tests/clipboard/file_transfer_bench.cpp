// Throughput of files sent to the user: 1 MiB files in 64 KiB chunks through the control
// channel's message hook, written to disk, with offers answered by a UI shell.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "tests/clipboard/fixture.h"

namespace kelto::core {
namespace {

using testing::FakeDataChannel;
using testing::FakeUIShell;
using testing::RecordingSink;

// Lays out the 9-byte head of a binary message: the kind, then the transfer id and the sequence
// number, four bytes each with the lowest byte first. Id 258 becomes 02 01 00 00.
std::vector<std::byte> header(std::uint8_t kind, std::uint32_t id, std::uint32_t seq) {
  std::vector<std::byte> out;
  out.push_back(static_cast<std::byte>(kind));
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::byte>((id >> (8 * i)) & 0xFF));
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::byte>((seq >> (8 * i)) & 0xFF));
  return out;
}

// Counts over the whole list of types on each pass, so n is a running total since the channel
// opened, not a number of new messages. It gives up after 100000 sleeps of 50 µs, at least five
// seconds.
bool waitForCount(FakeDataChannel& dc, const std::string& type, std::size_t n) {
  for (int i = 0; i < 100000; ++i) {
    std::size_t count = 0;
    for (const auto& t : dc.types())
      count += t == type ? 1 : 0;
    if (count >= n) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

void BM_ReceiveFile(benchmark::State& state) {
  constexpr std::size_t kFile = 1 << 20;
  constexpr std::size_t kChunk = 65536;
  kelto::testing::TempDir temp;
  kelto::testing::TempDir target;
  RecordingSink sink;
  desktopHost host{Context::root(), sink};
  host.state().setActive(true);
  auto dc = std::make_shared<FakeDataChannel>();
  FakeUIShell shell(host, sink);
  auto channel =
      newControlChannel(controlChannelDeps{Context::root(), host, dc, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, clipboardHandlers({temp.path()})});
  testing::settleOn(*dc, channel);
  dc->open();

  std::vector<std::vector<std::byte>> chunks;
  // 1 MiB in 64 KiB pieces makes 16 chunks, numbered 0 to 15. They are built once, before the
  // timed loop, with id 0.
  for (std::uint32_t seq = 0; seq < kFile / kChunk; ++seq) {
    auto c = header(1, 0, seq);
    c.resize(c.size() + kChunk, std::byte{0x5A});
    chunks.push_back(std::move(c));
  }
  const std::string path = target.join("bench.bin");
  {
    std::lock_guard lock(shell.mu);
    shell.offerAnswer = json::encode(json::Object{{"accept", true}, {"path", path}});
  }
  std::uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    dcJSON offer;
    offer.Type = "file.offer";
    offer.Data = json::encode(json::Object{{"id", id}, {"name", "bench.bin"}, {"size", kFile}});
    dc->deliver(encodeDC(offer));
    if (!waitForCount(*dc, "file.accept", id)) {
      state.SkipWithError("no file.accept");
      break;
    }
    // Bytes 1 to 4 hold the id, so the ready chunks serve each round with just those bytes
    // rewritten.
    for (auto& c : chunks) {
      for (int i = 0; i < 4; ++i)
        c[1 + i] = static_cast<std::byte>((id >> (8 * i)) & 0xFF);
      dc->deliverBinary(c);
    }
    // The end marker carries the number of chunks, 16, one past the last sequence number.
    dc->deliverBinary(header(2, id, static_cast<std::uint32_t>(chunks.size())));
    if (!waitForCount(*dc, "file.done", id)) {
      state.SkipWithError("no file.done");
      break;
    }
    // The next round is given the same path, and a path that exists is refused, so the file has to
    // go; the pause keeps that out of the measured time.
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_ReceiveFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelto::core

BENCHMARK_MAIN();
