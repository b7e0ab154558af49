// The input path: pointer mapping, the monitor list, the rewriter's timing through the bridge
// (with a manual clock), and the helper process against small stand-in programs that answer,
// refuse, die, hang or babble.
#include "core/native_input.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "core/clipboard_shortcut.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;

nativeMonitor screen(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  nativeMonitor m;
  m.X = x;
  m.Y = y;
  m.W = w;
  m.H = h;
  return m;
}

dcJSON at(std::int64_t x, std::int64_t y) {
  dcJSON m;
  m.Type = "mouse";
  m.Event = "move";
  m.X = x;
  m.Y = y;
  return m;
}

TEST(ScaledPoint, MapsThePictureLinearlyOntoTheMonitor) {
  struct Case {
    std::int64_t rw, rh, x, y;
    nativeMonitor mon;
    std::int64_t wantX, wantY;
  };
  const nativeMonitor big = screen(0, 0, 2560, 1440);
  const nativeMonitor left = screen(-1920, 120, 1920, 1080);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHuge = std::int64_t{1} << 60;
  for (const auto& c : std::vector<Case>{
           {1280, 720, 640, 360, big, 1280, 720},
           {1280, 720, 1279, 719, big, 2559, 1439},
           {1280, 720, -5, 9999, big, 0, 1439},
           {1280, 720, 0, 0, big, 0, 0},
           {1280, 720, 1, 1, big, 2, 2},       // 1 × 2559 / 1279 rounds down
           {0, 0, 100, 5000, big, 100, 1439},  // no picture size: 1 : 1 onto the monitor
           {1, 720, 7, 8, big, 7, 8},
           {1280, 720, 0, 0, left, -1920, 120},
           {1280, 720, 1279, 719, left, -1, 1199},
           {0, 0, 50, 50, screen(10, 20, 1, 1), 10, 20},  // nothing usable: the corner
           {2, 2, 1, 1, screen(0, 0, 1, 1), 1, 1},
           // Sizes no monitor has (a broken helper): exact, where the plain product overflows.
           {1280, 720, 1279, 719, screen(0, 0, kHuge, kHuge), kHuge - 1, kHuge - 1},
           {1280, 720, 640, 360, screen(0, 0, kHuge, kHuge), 576911464384974248,
            577262505783678596},  // 640 × (2^60 − 1) / 1279 and 360 × (2^60 − 1) / 719
           {0, 0, kHuge - 1, 7, screen(0, 0, kHuge, kHuge), kHuge - 1, 7},
           {1280, 720, 1279, 0, screen(kMax - 5, kMin + 5, kHuge, kHuge), kMax, kMin + 5},
       }) {
    auto [x, y] = scaledPoint(c.rw, c.rh, at(c.x, c.y), c.mon);
    EXPECT_EQ(x, c.wantX) << c.rw << "x" << c.rh << " (" << c.x << "," << c.y << ")";
    EXPECT_EQ(y, c.wantY) << c.rw << "x" << c.rh << " (" << c.x << "," << c.y << ")";
  }
}

TEST(NativeMonitors, DecodesTheHelpersListAndNamesCaptureSources) {
  auto list = monitorsFromReply(std::string(
      R"([{"id":"1","index":1,"name":"Monitor 2","x":-1280,"y":0,"w":1280,"h":1024,"primary":false},)"
      R"({"ID":"7","index":0,"name":"Monitor 1","x":0,"y":0,"w":1920,"h":1080,"primary":true}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "1");
  EXPECT_EQ(list[0].Index, 1);
  EXPECT_EQ(list[0].X, -1280);
  EXPECT_EQ(list[0].Source, "Capture screen 0");  // the position in the list, not "index"
  EXPECT_EQ(list[1].ID, "7");
  EXPECT_TRUE(list[1].Primary);
  EXPECT_EQ(list[1].Source, "Capture screen 1");
}

TEST(NativeMonitors, FallsBackToTheMainScreen) {
  for (const Result<std::string>& reply :
       {Result<std::string>(makeError(std::string(kHelperEnded))), Result<std::string>("[]"),
        Result<std::string>(""), Result<std::string>("{}"), Result<std::string>("[1,2")}) {
    auto list = monitorsFromReply(reply);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, "screen");
    EXPECT_EQ(list[0].Index, 0);
    EXPECT_EQ(list[0].Name, "Tela principal");
    EXPECT_EQ(list[0].X, 0);
    EXPECT_EQ(list[0].Y, 0);
    EXPECT_EQ(list[0].W, 1920);
    EXPECT_EQ(list[0].H, 1080);
    EXPECT_TRUE(list[0].Primary);
    EXPECT_EQ(list[0].Source, "Capture screen 0");
  }
}

// A helper stand-in in memory: records every request, fails on request when told to. Like the
// real helper, it is started by the first request after it ended.
class FakeLink final : public nativeLink {
 public:
  Result<std::string> nativeRequest(std::string_view request) override {
    std::lock_guard lock(mu_);
    if (!running_) {
      running_ = true;
      ++starts_;
    }
    if (failAt_ == requests_.size()) {
      failAt_ = SIZE_MAX;
      requests_.emplace_back("failed " + std::string(request));
      running_ = !killOnFailure_;
      cv_.notify_all();
      return makeError(std::string(killOnFailure_ ? kHelperEnded : kHelperNotAuthorized));
    }
    requests_.emplace_back(request);
    cv_.notify_all();
    if (request == R"({"type":"monitors"})") return reply_;
    return std::string("{}");
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }
  void failRequest(std::size_t index) {
    std::lock_guard lock(mu_);
    failAt_ = index;
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  bool helperRunning() const override {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::uint64_t helperStarts() const override {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // The helper is killed: by itself (`failed` false) or given up at the failure of request
  // `index` (a reply time-out).
  void kill() {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  void killAtRequest(std::size_t index) {
    std::lock_guard lock(mu_);
    failAt_ = index;
    killOnFailure_ = true;
  }
  std::string reply_ = "[]";

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::size_t failAt_ = SIZE_MAX;
  bool killOnFailure_ = false;
  bool running_ = true;
  std::uint64_t starts_ = 1;
};

std::string key(const char* event, int vk) {
  return std::string(R"({"type":"key","event":")") + event + R"(","vk":)" + std::to_string(vk) +
         "}";
}

class BridgeTest : public ::testing::Test {
 protected:
  Status press(const char* event, int vk) {
    return bridge.nativeInput(0, 0, keyMessage(event, vk), monitor);
  }
  ManualClock clock;
  FakeLink link;
  // The macOS rewriter, whatever the system: its timing through the bridge.
  nativeInputBridge bridge{link, clock, std::make_unique<macClipboardShortcut>()};
  nativeMonitor monitor = screen(0, 0, 2560, 1440);
};

TEST_F(BridgeTest, MouseMessagesAreMappedAndForwardedWhole) {
  dcJSON m = at(640, 360);
  m.W = 1280;
  m.H = 720;
  m.Button = 1;
  EXPECT_TRUE(bridge.nativeInput(1280, 720, m, monitor).ok());
  EXPECT_EQ(link.requests(),
            std::vector<std::string>{R"({"type":"mouse","event":"move","x":1280,"y":720,)"
                                     R"("button":1,"w":1280,"h":720})"});
}

TEST_F(BridgeTest, ControlVBecomesCommandV) {
  for (auto [event, vk] : std::vector<std::pair<const char*, int>>{
           {"down", 17}, {"down", 86}, {"up", 86}, {"up", 17}}) {
    EXPECT_TRUE(press(event, vk).ok());
    clock.advance(299ms);
  }
  clock.advance(1s);
  EXPECT_EQ(link.requests(), (std::vector<std::string>{key("down", 91), key("down", 86),
                                                       key("up", 86), key("up", 91)}));
}

TEST_F(BridgeTest, ALoneControlPressIsSentAfter300ms) {
  EXPECT_TRUE(press("down", 17).ok());
  clock.advance(299ms);
  EXPECT_TRUE(link.requests().empty());
  clock.advance(1ms);
  ASSERT_TRUE(link.waitFor(1));
  EXPECT_EQ(link.requests(), std::vector<std::string>{key("down", 17)});
  // The flushed press is remembered: a shortcut after it releases Control first.
  link.clear();
  for (auto [event, vk] : std::vector<std::pair<const char*, int>>{
           {"down", 17}, {"down", 67}, {"up", 67}, {"up", 17}}) {
    EXPECT_TRUE(press(event, vk).ok());
  }
  EXPECT_EQ(link.requests(),
            (std::vector<std::string>{key("up", 17), key("down", 91), key("down", 67),
                                      key("up", 67), key("up", 91)}));
}

TEST_F(BridgeTest, InputBeforeTheTimerCancelsIt) {
  EXPECT_TRUE(press("down", 17).ok());
  clock.advance(200ms);
  EXPECT_TRUE(press("down", 65).ok());
  EXPECT_EQ(link.requests(), (std::vector<std::string>{key("down", 17), key("down", 65)}));
  clock.advance(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.requests().size(), 2u);
}

TEST_F(BridgeTest, EachStepRestartsTheTimer) {
  EXPECT_TRUE(press("down", 17).ok());
  clock.advance(250ms);
  EXPECT_TRUE(press("down", 88).ok());
  clock.advance(250ms);  // 500 ms since the first press, 250 since the last
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(link.requests().empty());
  clock.advance(50ms);
  ASSERT_TRUE(link.waitFor(2));
  EXPECT_EQ(link.requests(), (std::vector<std::string>{key("down", 17), key("down", 88)}));
}

TEST_F(BridgeTest, AFailedSendStopsTheSequenceAndForgetsTheRewritersState) {
  EXPECT_TRUE(press("down", 16).ok());  // Shift is held from now on
  link.failRequest(1);
  Status s = press("down", 65);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kHelperNotAuthorized);
  // The table of held keys was dropped with the failure: Control counts as isolated again and
  // is held back.
  link.clear();
  EXPECT_TRUE(press("down", 17).ok());
  EXPECT_TRUE(link.requests().empty());
  // A failure in the middle of a batch stops the batch: the breaking key is not sent.
  link.failRequest(0);
  s = press("down", 66);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(link.requests(), std::vector<std::string>{"failed " + key("down", 17)});
  clock.advance(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.requests().size(), 1u);  // nothing left to flush
}

TEST_F(BridgeTest, ReleaseAllCancelsAPendingFlush) {
  EXPECT_TRUE(press("down", 17).ok());
  bridge.nativeReleaseAll();
  clock.advance(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link.requests(), std::vector<std::string>{R"({"type":"release"})"});
}

dcJSON button(const char* event, std::int64_t x, std::int64_t y) {
  dcJSON m = at(x, y);
  m.Event = event;
  return m;
}

// A helper that ends, or is given up after a reply time-out, takes the memory of what it held
// with it, while the system keeps those keys and buttons pressed: its replacement is told to
// release each of them before anything else.
TEST_F(BridgeTest, WhatAnEndedHelperHeldIsReleasedThroughTheNextOne) {
  const std::string shiftUp = key("up", 16);
  const std::string buttonUp = R"({"type":"mouse","event":"up","x":200,"y":100})";
  const auto heldThenKilled = [&] {
    link.clear();
    EXPECT_TRUE(press("down", 16).ok());
    EXPECT_TRUE(bridge.nativeInput(0, 0, button("down", 200, 100), monitor).ok());
    EXPECT_TRUE(press("down", 65).ok());
    EXPECT_TRUE(press("up", 65).ok());
    link.kill();
    link.clear();
  };

  // The next input.
  heldThenKilled();
  EXPECT_TRUE(bridge.nativeInput(0, 0, at(5, 5), monitor).ok());
  EXPECT_EQ(link.requests(),
            (std::vector<std::string>{buttonUp, shiftUp,
                                      R"({"type":"mouse","event":"move","x":5,"y":5})"}));

  // The end of the input path, with no helper running: one is started for it.
  heldThenKilled();
  bridge.nativeReleaseAll();
  EXPECT_EQ(link.requests(),
            (std::vector<std::string>{buttonUp, shiftUp, R"({"type":"release"})"}));

  // Nothing held: a release starts no helper, and a new helper is sent no release.
  link.kill();
  link.clear();
  bridge.nativeReleaseAll();
  EXPECT_TRUE(bridge.nativeInput(0, 0, at(5, 5), monitor).ok());
  EXPECT_EQ(link.requests().size(), 1u);
}

TEST_F(BridgeTest, AHelperGivenUpMidDragIsFollowedAtOnceByTheRelease) {
  EXPECT_TRUE(bridge.nativeInput(0, 0, button("down", 10, 10), monitor).ok());
  // The move's reply never comes: the helper is killed and the release sent through a new one
  // at once, without waiting for another input.
  link.killAtRequest(1);
  EXPECT_FALSE(bridge.nativeInput(0, 0, at(20, 20), monitor).ok());
  EXPECT_EQ(link.requests(),
            (std::vector<std::string>{R"({"type":"mouse","event":"down","x":10,"y":10})",
                                      R"(failed {"type":"mouse","event":"move","x":20,"y":20})",
                                      R"({"type":"mouse","event":"up","x":20,"y":20})"}));
  // A release whose reply failed is sent again; so is one for a press whose reply failed,
  // since the helper may have posted it before it went.
  link.clear();
  EXPECT_TRUE(press("down", 66).ok());
  link.killAtRequest(1);
  EXPECT_FALSE(press("up", 66).ok());
  link.killAtRequest(3);
  EXPECT_FALSE(press("down", 65).ok());
  EXPECT_EQ(link.requests(),
            (std::vector<std::string>{key("down", 66), "failed " + key("up", 66), key("up", 66),
                                      "failed " + key("down", 65), key("up", 65)}));
}

TEST_F(BridgeTest, MonitorsComeFromTheHelper) {
  link.reply_ = R"([{"id":"5","index":0,"name":"Monitor 1","w":800,"h":600,"primary":true}])";
  auto list = bridge.nativeMonitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "5");
  EXPECT_EQ(list[0].W, 800);
  EXPECT_EQ(list[0].Source, "Capture screen 0");
  EXPECT_EQ(link.requests(), std::vector<std::string>{R"({"type":"monitors"})"});
}

// Stand-in helper programs written as shell scripts into a private folder.
class HelperProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    char tmpl[] = "/tmp/kelto-control-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  nativeHelperOptions options(std::string path) {
    nativeHelperOptions o;
    o.path = std::move(path);
    o.replyTimeout = 300ms;
    o.exitGrace = 200ms;
    return o;
  }

  std::string dir_;
};

constexpr const char* kAnswering =
    "while read line; do echo '{\"ok\":true,\"data\":{\"pid\":'$$'},\"error\":\"\"}'; done\n";

TEST_F(HelperProcessTest, AnswersAreTheRepliesData) {
  nativeHelper helper(options(script("ok", kAnswering)));
  auto a = helper.nativeRequest(R"({"type":"monitors"})");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(*a, R"({"pid":)" + std::to_string(helper.helperPid()) + "}");
  auto b = helper.nativeRequest(R"({"type":"release"})");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, *a);  // the same process serves every request
}

TEST_F(HelperProcessTest, RefusalsAndGarbageAskForThePermission) {
  for (const char* answer :
       {R"({"ok":false,"data":{},"error":"accessibility_permission_required"})",
        R"({"ok":false,"data":{},"error":""})", R"({"ok":"yes"})", R"(garbage)", R"([true])",
        R"()"}) {
    nativeHelper helper(options(
        script("refuse", std::string("while read line; do echo '") + answer + "'; done\n")));
    auto r = helper.nativeRequest(R"({"type":"key","vk":65})");
    ASSERT_FALSE(r.ok()) << answer;
    EXPECT_EQ(r.error().message, kHelperNotAuthorized) << answer;
  }
  nativeHelper empty(options(script("empty", "while read line; do echo '{\"ok\":true}'; done\n")));
  auto r = empty.nativeRequest(R"({"type":"key","vk":65})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

TEST_F(HelperProcessTest, AMissingProgramIsReportedAndTriedAgain) {
  nativeHelper helper(options(dir_ + "/absent"));
  for (int i = 0; i < 2; ++i) {
    auto r = helper.nativeRequest(R"({"type":"monitors"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kHelperNotInstalled);
  }
  script("absent", kAnswering);
  EXPECT_TRUE(helper.nativeRequest(R"({"type":"monitors"})").ok());
  nativeHelper notOnPath(options("kelto-input-that-does-not-exist"));
  auto r = notOnPath.nativeRequest(R"({"type":"monitors"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kHelperNotInstalled);
}

// True once `pid` has ended (a zombie waiting to be reaped counts as ended).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

TEST_F(HelperProcessTest, AHelperThatEndsIsReplacedAtTheNextRequest) {
  // The first run answers one request and ends when it reads the next; later runs answer all.
  const std::string marker = dir_ + "/ran";
  nativeHelper helper(options(
      script("once", "if [ -e " + marker + " ]; then\n" + kAnswering + "else\n  touch " + marker +
                         "\n  read line\n  echo '{\"ok\":true,\"data\":1,\"error\":\"\"}'\n"
                         "  read line\nfi\n")));
  auto first = helper.nativeRequest("{}");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "1");
  const pid_t firstPid = helper.helperPid();
  auto second = helper.nativeRequest("{}");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kHelperEnded);
  EXPECT_EQ(helper.helperPid(), -1);
  auto third = helper.nativeRequest("{}");
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_NE(helper.helperPid(), firstPid);
  EXPECT_EQ(::kill(firstPid, 0), -1);  // reaped
}

TEST_F(HelperProcessTest, AFailedWriteIsReportedAsItIsAndTheHelperReplaced) {
  const std::string marker = dir_ + "/ran";
  nativeHelper helper(options(script(
      "quits", "if [ -e " + marker + " ]; then\n" + kAnswering + "else\n  touch " + marker +
                   "\n  read line\n  echo '{\"ok\":true,\"data\":1,\"error\":\"\"}'\nfi\n")));
  ASSERT_TRUE(helper.nativeRequest("{}").ok());
  const pid_t firstPid = helper.helperPid();
  for (int i = 0; i < 500 && !ended(firstPid); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended(firstPid));
  auto r = helper.nativeRequest("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "write: Broken pipe");
  EXPECT_EQ(helper.helperPid(), -1);
  EXPECT_TRUE(helper.nativeRequest("{}").ok());
}

TEST_F(HelperProcessTest, AHelperKilledWhileARequestWaitsIsReported) {
  nativeHelper helper(options(script("dies", "read line\nkill -9 $$\n")));
  auto r = helper.nativeRequest("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kHelperEnded);
}

TEST_F(HelperProcessTest, AHelperThatDoesNotAnswerInTimeIsGivenUp) {
  // Answers "slow" requests late, and the others at once, each with its own text.
  nativeHelper helper(options(script("slow", R"(while read line; do
  case "$line" in
    *slow*) sleep 1; echo '{"ok":true,"data":"late","error":""}' ;;
    *) echo '{"ok":true,"data":"prompt","error":""}' ;;
  esac
done
)")));
  ASSERT_TRUE(helper.nativeRequest(R"({"type":"fast"})").ok());
  const pid_t hung = helper.helperPid();
  const auto start = std::chrono::steady_clock::now();
  auto r = helper.nativeRequest(R"({"type":"slow"})");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kHelperEnded);
  EXPECT_LT(waited, 900ms);
  EXPECT_EQ(helper.helperPid(), -1);
  EXPECT_EQ(::kill(hung, 0), -1);
  // The next request is answered by a new helper with its own reply, not the late one.
  auto next = helper.nativeRequest(R"({"type":"fast"})");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, R"("prompt")");
}

TEST_F(HelperProcessTest, AnOverlongReplyLineEndsThatHelper) {
  nativeHelper helper(options(
      script("long", "read line\nhead -c 70000 /dev/zero | tr '\\0' 'x'\necho\nsleep 5\n")));
  auto r = helper.nativeRequest("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kHelperEnded);
  EXPECT_EQ(helper.helperPid(), -1);
}

TEST_F(HelperProcessTest, ABareNameIsLookedUpOnThePath) {
  script("kelto-input-stand-in", kAnswering);
  const std::string oldPath = getEnv("PATH");
  setEnv("PATH", dir_ + ":" + oldPath);
  nativeHelper helper(options("kelto-input-stand-in"));
  auto r = helper.nativeRequest("{}");
  setEnv("PATH", oldPath);
  EXPECT_TRUE(r.ok());
}

TEST_F(HelperProcessTest, ThePathComesFromTheEnvironmentOrSitsBesideTheExecutable) {
  const std::string self = executablePath().value();
  const std::string beside = self.substr(0, self.rfind('/') + 1) + "kelto-input";
  const std::string custom = script("custom", kAnswering);
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{nullptr, beside},
                                         {"", beside},
                                         {"  ", beside},
                                         {"/opt/x/kelto-input", "/opt/x/kelto-input"},
                                         {"\"/opt/y/kelto-input\"", "/opt/y/kelto-input"}}) {
    if (c.value == nullptr) {
      ::unsetenv("TARVO_NATIVE_INPUT_PATH");
    } else {
      setEnv("TARVO_NATIVE_INPUT_PATH", c.value);
    }
    EXPECT_EQ(nativeHelperPath(), c.want) << (c.value ? c.value : "unset");
  }
  setEnv("TARVO_NATIVE_INPUT_PATH", custom);
  nativeHelper helper(options(""));
  EXPECT_TRUE(helper.nativeRequest("{}").ok());
  ::unsetenv("TARVO_NATIVE_INPUT_PATH");
}

TEST_F(HelperProcessTest, AHungHelperDoesNotHoldUpTheEndOfASession) {
  const std::string starts = dir_ + "/starts";
  nativeHelper helper(options(
      script("hung", "echo started >> " + starts + "\nread line\nwhile :; do sleep 1; done\n")));
  nativeInputBridge bridge(helper);
  // Nothing is started just to release: a helper that is not running holds nothing.
  bridge.nativeReleaseAll();
  EXPECT_FALSE(std::filesystem::exists(starts));

  // The press may have been posted before the helper hung, so a new helper is asked to release
  // it at once, and again at the end of the session: each attempt costs one reply time-out
  // (300 ms here) and gives that helper up too.
  const auto start = std::chrono::steady_clock::now();
  Status s = bridge.nativeInput(0, 0, keyMessage("down", 65), screen(0, 0, 800, 600));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, kHelperEnded);
  bridge.nativeReleaseAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(helper.helperRunning());
  std::ifstream in(starts);
  const auto lines = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  EXPECT_EQ(lines, 3);
}

TEST_F(HelperProcessTest, EndingTheCoreClosesTheHelpersInputAndNeverHangs) {
  const std::string marker = dir_ + "/released";
  {
    nativeHelper helper(
        options(script("tidy", std::string(kAnswering) + "echo released > " + marker + "\n")));
    ASSERT_TRUE(helper.nativeRequest("{}").ok());
  }
  EXPECT_TRUE(std::filesystem::exists(marker));

  const auto start = std::chrono::steady_clock::now();
  {
    nativeHelper stubborn(
        options(script("stubborn", "trap '' TERM\nread line\nwhile :; do sleep 1; done\n")));
    (void)stubborn.nativeRequest("{}");  // times out
    EXPECT_EQ(stubborn.helperPid(), -1);
  }
  {
    // Ignores the end of its input entirely: killed after the grace period.
    nativeHelper deaf(options(script(
        "deaf", "read line\necho '{\"ok\":true}'\nexec 0</dev/null\nwhile :; do sleep 1; done\n")));
    ASSERT_TRUE(deaf.nativeRequest("{}").ok());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace kelto::core
