// Per-iteration latencies for the round-trip benchmarks: each iteration is timed on its own
// and the median and 99th percentile are reported as counters "p50_us" and "p99_us".
#pragma once

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::bench {

class Latencies {
 public:
  explicit Latencies(std::size_t expected) { micros_.reserve(expected); }

  void add(std::chrono::steady_clock::duration d) {
    micros_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }

  void report(benchmark::State& state) {
    if (micros_.empty()) return;
    std::sort(micros_.begin(), micros_.end());
    state.counters["p50_us"] = micros_[micros_.size() / 2];
    state.counters["p99_us"] = micros_[std::min(micros_.size() - 1, micros_.size() * 99 / 100)];
    state.counters["max_us"] = micros_.back();
  }

 private:
  std::vector<double> micros_;
};

// Lines read from a pipe, each at most `timeout` away; a line is handed out without its line
// feed. None when the pipe ends, fails or stays silent.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}

  bool next(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    for (;;) {
      if (const auto nl = buf_.find('\n', start_); nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        if (start_ == buf_.size()) {
          buf_.clear();
          start_ = 0;
        }
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      char chunk[16384];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
};

}  // namespace kelto::bench
