#include "core/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/core/recording_sink.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;
using testing::eventOf;
using testing::RecordingSink;

// What the test sees of its connection's reads, kept by the test: the connection goes with
// the session's last reference to it. A read past `trapAt` (a reader that went on reading past
// its budget) sleeps on the session's clock until the trap opens, so that the test sees the
// overrun instead of hanging.
struct ReadLog {
  explicit ReadLog(ManualClock& c) : clock(c) {}
  void openTrap() {
    trapOpen = true;
    (void)trapOpened.trySend(signalToken{});
  }

  ManualClock& clock;
  std::atomic<std::size_t> reads{0};
  std::atomic<std::size_t> trapAt{SIZE_MAX};
  std::atomic<bool> trapOpen{false};
  Chan<signalToken> trapOpened{1};
  std::promise<void> gone;  // set when the connection is destroyed
};

// A signalling connection whose messages the test queues up front.
class FakeConnection final : public signalConnection {
 public:
  explicit FakeConnection(ReadLog& log) : log_(log) {}
  ~FakeConnection() override { log_.gone.set_value(); }

  void push(std::string text) { (void)inbox_.trySend(std::move(text)); }

  Result<std::string> read(const Context& ctx) override {
    if (++log_.reads > log_.trapAt && !log_.trapOpen) {
      Select(log_.clock).onCancel(ctx, [] {}).onReceive(log_.trapOpened, [](signalToken) {}).wait();
    }
    if (auto text = inbox_.receive(ctx)) return std::move(*text);
    return makeError("connection closed");
  }
  Status write(const Context&, std::string_view, std::chrono::milliseconds) override { return {}; }
  void close() override { inbox_.close(); }

 private:
  ReadLog& log_;
  Chan<std::string> inbox_{1024};
};

// Hands out its one connection, and keeps no reference to it.
class FakeService final : public sessionService {
 public:
  explicit FakeService(std::shared_ptr<FakeConnection> conn) : conn_(std::move(conn)) {}
  Result<createSessionResp> createSession(const Context&, const std::string&) override {
    return makeError("not used");
  }
  Result<std::shared_ptr<signalConnection>> dialWS(const Context&, const std::string&,
                                                   const std::string&) override {
    if (!conn_) return makeError("no more connections");
    return std::shared_ptr<signalConnection>(std::move(conn_));
  }

 private:
  std::shared_ptr<FakeConnection> conn_;
};

// Media whose offer handling holds the session loop until the test lets it go.
class HeldMedia final : public sessionMedia {
 public:
  HeldMedia(std::promise<void>& entered, std::shared_future<void> release)
      : entered_(entered), release_(std::move(release)) {}
  void setUp() override {}
  void handleOffer(const std::string&) override {
    entered_.set_value();
    release_.wait();
  }
  void addRemoteCandidate(const json::Doc&) override {}
  Chan<std::int64_t>* selectionQueue() override { return nullptr; }
  void selectMonitor(std::int64_t) override {}
  void feedbackTick() override {}
  void reportTick() override {}
  void teardown() override {}
  void removeCaptureControls() override {}

 private:
  std::promise<void>& entered_;
  std::shared_future<void> release_;
};

// A message of `bytes` that the loop handles as one event of its own, "signal.error", whose
// text starts with `n`.
std::string bulky(int n, std::size_t bytes) {
  const std::string head = R"({"type":"error","error":")" + std::to_string(n) + ":";
  const std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// The lines of an event kind start with this (keys in ascending order).
std::string linePrefix(std::string_view kind) {
  return R"({"kind":")" + std::string(kind) + R"(","text":")";
}

constexpr std::size_t kAhead = 2;  // the approval and the offer, read before the loop is held

// The most messages of `bytes` each the reader may read while the loop is held: those within the
// budget and the one that takes the queue past it.
std::size_t mostRead(std::size_t bytes) {
  return kSignalQueueBudget / bytes + 1;
}

// One session on a fake service: approved, then an offer that holds the loop, then `messages`
// bulky messages of `bytes` each and "session.ended". Reads past the budget are trapped.
class HeldSession {
 public:
  HeldSession(int messages, std::size_t bytes) : service_(connection(messages, bytes)) {
    timings_.stopGrace = 0ms;
    session_ = std::async(std::launch::async,
                          [this] { runSession(host_, service_, media_, info_, timings_); });
    loopHeld_.get_future().wait();
  }
  ~HeldSession() {
    host_.cancel();
    if (!released_) releaseLoop();
  }

  // The bulky messages read so far, the one the reader may be trapped in included.
  std::size_t messagesRead() const { return log_.reads - kAhead; }
  desktopHost& host() { return host_; }
  // With the loop held, the reader ends up waiting on the session's clock: for room in the
  // queue, or (past its budget) in the trap.
  void awaitReaderWaiting() { clock_.awaitSleepers(1); }
  // Whether the reader ended and let its connection go.
  bool connectionGone() {
    return log_.gone.get_future().wait_for(30s) == std::future_status::ready;
  }
  void releaseLoop() {
    released_ = true;
    log_.openTrap();
    release_.set_value();
  }
  bool ends() { return session_.wait_for(30s) == std::future_status::ready; }
  // The numbers of the bulky messages handled, in order.
  std::vector<int> handled() const {
    const std::string prefix = linePrefix("signal.error") + R"({\"message\":\")";
    std::vector<int> out;
    for (const auto& line : sink_.lines()) {
      if (line.starts_with(prefix)) out.push_back(std::atoi(line.c_str() + prefix.size()));
    }
    return out;
  }
  std::string lastStatus() const {
    std::string last;
    for (const auto& line : sink_.lines()) {
      if (line.starts_with(linePrefix("status"))) last = eventOf(line).second;
    }
    return last;
  }

 private:
  // The only reference is the service's, which hands it over and forgets it.
  std::shared_ptr<FakeConnection> connection(int messages, std::size_t bytes) {
    log_.trapAt = kAhead + mostRead(bytes);
    auto conn = std::make_shared<FakeConnection>(log_);
    conn->push(R"({"type":"session.approved"})");
    conn->push(R"({"type":"webrtc.offer","sdp":"v=0"})");
    for (int i = 0; i < messages; ++i)
      conn->push(bulky(i, bytes));
    conn->push(R"({"type":"session.ended"})");
    return conn;
  }

  ManualClock clock_;
  RecordingSink sink_;
  desktopHost host_{Context::root(), sink_, clock_};
  createSessionResp info_{.Code = "123456",
                          .Token = "t",
                          .UIToken = "",
                          .UIURL = "",
                          .WSURL = "ws://service/ws",
                          .ICEServers = {}};
  sessionTimings timings_;
  std::promise<void> loopHeld_;
  std::promise<void> release_;
  bool released_ = false;
  sessionMediaFactory media_ = [this](sessionMediaDeps) {
    return std::make_unique<HeldMedia>(loopHeld_, release_.get_future().share());
  };
  ReadLog log_{clock_};
  FakeService service_;
  std::future<void> session_;
};

// While the loop is busy the reader reads no further once what it queued passes the budget:
// the messages read then hold at most the budget plus the one that took the queue past it, and a
// message at the read limit still gets through alone. Once the loop is free every message is
// handled, in order.
TEST(SignalQueue, TheReaderStopsAtTheBudgetWhileTheLoopIsBusyAndNothingIsLost) {
  struct Case {
    const char* name;
    std::size_t bytes;
    int messages;
  };
  const Case cases[] = {
      {"messages of just over 1 MiB", (1 << 20) + 100, 12},
      {"messages at the read limit", kSignalReadLimit, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(mostRead(c.bytes), static_cast<std::size_t>(c.messages)) << "must pass the budget";
    HeldSession s(c.messages, c.bytes);
    s.awaitReaderWaiting();
    EXPECT_GE(s.messagesRead(), 1u);
    EXPECT_LE(s.messagesRead(), mostRead(c.bytes)) << "the reader read past the budget";

    s.releaseLoop();
    ASSERT_TRUE(s.ends());
    std::vector<int> all(c.messages);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(s.handled(), all);
    EXPECT_EQ(s.lastStatus(), "Atendimento finalizado");
  }
}

// The user's stop while the reader waits for room ends the reader at once, though the loop is
// still busy; the session then ends as stopped.
TEST(SignalQueue, AStopWhileTheReaderWaitsForRoomEndsItAtOnce) {
  const std::size_t bytes = (1 << 20) + 100;
  HeldSession s(12, bytes);
  s.awaitReaderWaiting();
  ASSERT_LE(s.messagesRead(), mostRead(bytes)) << "the reader read past the budget";
  s.host().queues().requestDisconnect();
  EXPECT_TRUE(s.connectionGone()) << "the reader still waits, holding its connection";
  s.releaseLoop();
  ASSERT_TRUE(s.ends());
  EXPECT_EQ(s.lastStatus(), "Atendimento finalizado");
}

}  // namespace
}  // namespace kelto::core
