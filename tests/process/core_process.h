// Runs the real kelto-desk-core as the UI shell does and speaks JSON lines with it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace kelto::testing {

class CoreProcess {
 public:
  // `env`: extra "NAME=value" entries. Network origins always point at a closed loopback port
  // unless the caller sets them.
  explicit CoreProcess(std::vector<std::string> env = {}) {
    // The caller's entries are appended after these, so a name set in both places appears twice in
    // the list.
    std::vector<std::string> full = {
        "PATH=/usr/bin:/bin", "TARVO_SERVER_HTTP=http://127.0.0.1:9",
        "TARVO_PANEL_ORIGIN=http://127.0.0.1:9",
        "HOME=" + std::string(::getenv("HOME") ? ::getenv("HOME") : "/tmp")};
    full.insert(full.end(), env.begin(), env.end());
    ProcessOptions o;
    o.program = KELTO_DESK_CORE_PATH;
    o.env = std::move(full);
    o.in = ProcessOptions::Stdin::Pipe;
    o.out = ProcessOptions::Stdout::Pipe;
    auto p = Process::start(ctx_, std::move(o));
    // This has to be an EXPECT, because the ASSERT macros return from the function and can't be
    // used in a constructor. After a failed start the process member stays default-constructed.
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
    if (p.ok()) proc_ = std::move(*p);
  }
  ~CoreProcess() { ctx_.cancel(); }

  void send(const std::string& line) {
    const std::string data = line + "\n";
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the loop continues from where the last one
    // stopped.
    while (done < data.size()) {
      const ssize_t n = ::write(proc_.stdinFd(), data.data() + done, data.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void closeInput() { proc_.closeStdin(); }

  // The next output line, or none when nothing came within `timeout` or the output ended.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered text is served before the pipe is polled, since one read can bring several lines.
      // If "a\nb\nc" arrives, this call returns "a", the next returns "b" without reading, and "c"
      // waits for its newline.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // The remaining time is worked out anew on each pass, so a line that trickles in piecemeal
      // can't stretch the time-out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{proc_.stdoutFd(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(proc_.stdoutFd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Skips lines until one satisfies `pred`.
  template <class Pred>
  std::optional<std::string> nextMatching(
      Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // One deadline covers all skipped lines, with each call to next given just the time that is
    // left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (pred(*line)) return line;
    }
    return std::nullopt;
  }

  // Lines passed over on the way are lost, events included. Ask for responses in the order they
  // arrive, or the earlier one will have been discarded.
  std::optional<std::string> response(std::int64_t id) {
    return nextMatching([id](const std::string& l) {
      auto d = json::parse(l);
      return d && d->value("type", "") == "resp" && d->value("id", std::int64_t{0}) == id;
    });
  }

  Result<ExitStatus> wait() { return proc_.wait(); }

 private:
  // Declared before the process so that it is destroyed after it; the process is started with this
  // context.
  Context ctx_ = Context::root();
  Process proc_;
  std::string buf_;
};

// "kind" of an event line, or "" for other lines.
inline std::string kindOf(const std::string& line) {
  auto d = json::parse(line);
  return d && d->is_object() ? d->value("kind", "") : "";
}

// The text field holds a JSON document as a string, so it is parsed a second time. Call it only on
// event lines whose text is JSON, as neither parse is checked.
inline json::Doc textOf(const std::string& line) {
  auto d = json::parse(line);
  return *json::parse(d->at("text").get<std::string>());
}

}  // namespace kelto::testing
