// The encoder-output readers over a 1080p stream held in memory: how fast frames and access
// units come out of the bytes, each copied once into its own buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video/h264_annexb.h"
#include "video/ivf.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 150 frames (10 s at 15 fps) of ffmpeg's moving test pattern at 1920x1080 and 8 Mbit/s.
Bytes encode(bool vp8) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string out =
      (dir / (vp8 ? "kelto-bench-1080p.ivf" : "kelto-bench-1080p.h264")).string();
  const std::string enc =
      vp8 ? "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 8000k -g 15 -f ivf"
          : "-c:v libx264 -preset veryfast -profile:v baseline -tune zerolatency -b:v 8000k "
            "-maxrate 8000k -bufsize 16000k -g 15 -bsf:v h264_metadata=aud=insert,dump_extra "
            "-f h264";
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
      "testsrc2=size=1920x1080:rate=15 -frames:v 150 -pix_fmt yuv420p " +
      enc + " -y " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(out);
  return bytes;
}

const Bytes& ivfStream() {
  static const Bytes s = encode(true);
  return s;
}

const Bytes& annexBStream() {
  static const Bytes s = encode(false);
  return s;
}

void BM_IVFReader(benchmark::State& state) {
  const Bytes& s = ivfStream();
  if (s.empty()) {
    state.SkipWithError("ffmpeg could not encode the stream");
    return;
  }
  std::size_t frames = 0;
  for (auto _ : state) {
    kelto::video::MemoryReader src(s, static_cast<std::size_t>(state.range(0)));
    auto r = kelto::video::NewIVFReader(src);
    kelto::video::IVFFrame f;
    while ((*r)->NextFrame(f).ok()) {
      benchmark::DoNotOptimize(f.data.data());
      ++frames;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["stream_bytes"] = static_cast<double>(s.size());
}
// Source reads as large as the reader asks for, and pipe-sized 64 KiB reads.
BENCHMARK(BM_IVFReader)->Arg(1 << 30)->Arg(65536);

void BM_AnnexBAccessUnitReader(benchmark::State& state) {
  const Bytes& s = annexBStream();
  if (s.empty()) {
    state.SkipWithError("ffmpeg could not encode the stream");
    return;
  }
  std::size_t units = 0;
  for (auto _ : state) {
    kelto::video::MemoryReader src(s, static_cast<std::size_t>(state.range(0)));
    kelto::video::AnnexBAccessUnitReader r(&src);
    for (;;) {
      auto u = r.NextAccessUnit();
      if (!u.ok()) break;
      benchmark::DoNotOptimize(u->data());
      ++units;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["units/s"] =
      benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
  state.counters["stream_bytes"] = static_cast<double>(s.size());
}
BENCHMARK(BM_AnnexBAccessUnitReader)->Arg(1 << 30)->Arg(65536);

// The limit beside each reader: one plain memcpy of the same stream bytes into a buffer of the
// same size (allocated once), the memory bandwidth a reader that copies each byte once needs.
void BM_MemcpyStream(benchmark::State& state) {
  const Bytes& s = state.range(0) == 0 ? ivfStream() : annexBStream();
  if (s.empty()) {
    state.SkipWithError("ffmpeg could not encode the stream");
    return;
  }
  Bytes copy(s.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), s.data(), s.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.counters["stream_bytes"] = static_cast<double>(s.size());
}
// 0: the IVF stream; 1: the Annex B stream.
BENCHMARK(BM_MemcpyStream)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
