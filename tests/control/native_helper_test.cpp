// The input bridge driving the real kelto-input on a private Xvfb display: the monitor list,
// clicks at the mapped position, the paste shortcut passed through unchanged (this system's
// rewriter) and, with the macOS rewriter, turned into Command (Super here) with its 300 ms
// flush on the real clock, text, releasing everything, and a killed helper replaced and
// reported through the control channel.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../core/recording_sink.h"
#include "base/env.h"
#include "core/clipboard_shortcut.h"
#include "core/control_channel.h"
#include "core/host.h"
#include "core/native_input.h"
#include "fake_data_channel.h"

// Xlib defines macros (Status, Bool, None) that clash with other names, so it comes last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "x_test_display.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;
using input::testing::EventRecorder;
using input::testing::RecordedEvent;
using input::testing::XvfbServer;

class RealHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    auto server = XvfbServer::start(1280, 720);
    ASSERT_TRUE(server) << "Xvfb could not be started";
    xvfb_ = std::make_unique<XvfbServer>(std::move(*server));
    // The helper inherits the display.
    setEnv("DISPLAY", xvfb_->name());
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    nativeHelperOptions o;
    o.path = KELTO_INPUT_BINARY;
    helper_ = std::make_unique<nativeHelper>(o);
    bridge_ = std::make_unique<nativeInputBridge>(*helper_);
    monitor_ = bridge_->nativeMonitors().at(0);
  }

  void TearDown() override {
    bridge_.reset();
    helper_.reset();
  }

  // The macOS build's rewriter in place of this system's.
  void useMacRewriter() {
    bridge_.reset();
    bridge_ = std::make_unique<nativeInputBridge>(*helper_, systemClock(),
                                                  std::make_unique<macClipboardShortcut>());
  }

  static std::vector<std::pair<unsigned long, unsigned>> presses(
      const std::vector<RecordedEvent>& ev) {
    std::vector<std::pair<unsigned long, unsigned>> out;
    for (const auto& e : ev) {
      if (e.type == KeyPress) {
        out.emplace_back(e.keysym, e.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
      }
    }
    return out;
  }

  Result<void> key(const char* event, int vk) {
    return bridge_->nativeInput(0, 0, keyMessage(event, vk), monitor_);
  }

  // Ctrl+V from the viewer, then a text: what the desktop receives, and the typed text. The
  // first two key presses carry the shortcut; `absent` is a key none of them may be.
  void expectPasteShortcut(std::pair<unsigned long, unsigned> modifier,
                           std::pair<unsigned long, unsigned> v, unsigned long absent) {
    auto recorder = EventRecorder::open(xvfb_->name());
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(key("down", 17).ok());
    ASSERT_TRUE(key("down", 86).ok());
    ASSERT_TRUE(key("up", 86).ok());
    ASSERT_TRUE(key("up", 17).ok());
    dcJSON text;
    text.Type = "text";
    text.Text = "Olá!";
    ASSERT_TRUE(bridge_->nativeInput(0, 0, text, monitor_).ok());
    ASSERT_TRUE(recorder->waitFor([&](const auto& ev) { return presses(ev).size() >= 6; }, 10s));
    const auto got = presses(recorder->events());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], modifier);
    EXPECT_EQ(got[1], v);
    EXPECT_EQ(input::testing::typedText(recorder->events()), U"vOlá!");
    for (const auto& [sym, mods] : got)
      EXPECT_NE(sym, absent);
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<nativeHelper> helper_;
  std::unique_ptr<nativeInputBridge> bridge_;
  nativeMonitor monitor_;
};

std::unique_ptr<XvfbServer> RealHelperTest::xvfb_;

TEST_F(RealHelperTest, ListsTheDisplayAsTheMonitorWithItsCaptureSource) {
  EXPECT_NE(monitor_.ID, "screen");  // not the fallback entry
  EXPECT_EQ(monitor_.Index, 0);
  EXPECT_EQ(monitor_.Name, "Monitor 1");
  EXPECT_EQ(monitor_.W, 1280);
  EXPECT_EQ(monitor_.H, 720);
  EXPECT_TRUE(monitor_.Primary);
  EXPECT_EQ(monitor_.Source, "Capture screen 0");
}

TEST_F(RealHelperTest, ClicksLandAtTheMappedPosition) {
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  // The viewer's picture is 640 × 360: its centre is the screen's centre, its last pixel the
  // screen's last point.
  for (auto [x, y, event] : std::vector<std::tuple<int, int, const char*>>{
           {320, 180, "down"}, {320, 180, "up"}, {639, 359, "down"}, {639, 359, "up"}}) {
    dcJSON m;
    m.Type = "mouse";
    m.Event = event;
    m.X = x;
    m.Y = y;
    m.Button = 1;
    m.W = 640;
    m.H = 360;
    ASSERT_TRUE(bridge_->nativeInput(640, 360, m, monitor_).ok());
  }
  const auto clicks = [](const std::vector<RecordedEvent>& ev) {
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& e : ev) {
      if (e.type == ButtonPress || e.type == ButtonRelease) out.emplace_back(e.type, e.x, e.y);
    }
    return out;
  };
  ASSERT_TRUE(recorder->waitFor([&](const auto& ev) { return clicks(ev).size() >= 4; }, 10s));
  EXPECT_EQ(clicks(recorder->events()),
            (std::vector<std::tuple<int, int, int>>{{ButtonPress, 640, 360},
                                                    {ButtonRelease, 640, 360},
                                                    {ButtonPress, 1279, 719},
                                                    {ButtonRelease, 1279, 719}}));
}

// Control copies and pastes on this desktop as on the viewer's: the keys arrive as pressed.
TEST_F(RealHelperTest, ControlVArrivesAsControlVAndTextIsTyped) {
  expectPasteShortcut({XK_Control_L, 0}, {XK_v, ControlMask}, XK_Super_L);
}

TEST_F(RealHelperTest, TheMacRewriterTurnsControlVIntoCommandV) {
  useMacRewriter();
  expectPasteShortcut({XK_Super_L, 0}, {XK_v, Mod4Mask}, XK_Control_L);
}

TEST_F(RealHelperTest, TheMacRewriterSendsALoneControlPressAfterTheFlushDelay) {
  useMacRewriter();
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(key("down", 17).ok());
  ASSERT_TRUE(recorder->waitFor([&](const auto& ev) { return !presses(ev).empty(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, nativeInputBridge::kFlushDelay);
  EXPECT_EQ(presses(recorder->events())[0], (std::pair<unsigned long, unsigned>{XK_Control_L, 0}));
  // Releasing everything lets go of the Control key the helper pressed.
  bridge_->nativeReleaseAll();
  ASSERT_TRUE(recorder->waitFor(
      [&](const auto& ev) {
        for (const auto& e : ev) {
          if (e.type == KeyRelease && e.keysym == XK_Control_L) return true;
        }
        return false;
      },
      10s));
}

// The X server keeps a button and a key pressed by a helper that was killed; the helper that
// replaces it releases both.
TEST_F(RealHelperTest, WhatAKilledHelperHeldIsReleasedByTheNextOne) {
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  const auto pressed = [&] {
    return input::testing::queryPointer(recorder->display()).mask & (Button1Mask | ShiftMask);
  };
  dcJSON drag;
  drag.Type = "mouse";
  drag.Event = "down";
  drag.X = 100;
  drag.Y = 100;
  ASSERT_TRUE(key("down", 16).ok());
  ASSERT_TRUE(bridge_->nativeInput(0, 0, drag, monitor_).ok());
  ASSERT_TRUE(
      recorder->waitFor([&](const auto&) { return pressed() == (Button1Mask | ShiftMask); }, 10s));
  const pid_t first = helper_->helperPid();
  ::kill(first, SIGKILL);
  // Long enough for the X server to drop the helper's connection.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pressed(), Button1Mask | ShiftMask) << "the X server released them by itself";

  bridge_->nativeReleaseAll();
  EXPECT_NE(helper_->helperPid(), first);
  EXPECT_TRUE(recorder->waitFor([&](const auto&) { return pressed() == 0; }, 10s));
}

TEST_F(RealHelperTest, AKilledHelperIsReportedAndReplaced) {
  testing::RecordingSink sink;
  desktopHost host(Context::root(), sink);
  host.state().setActive(true);
  auto dc = std::make_shared<testing::FakeDataChannel>();
  auto geometry = std::make_shared<captureGeometry>();
  std::vector<nativeMonitor> list{monitor_};
  auto channel = newControlChannel(
      controlChannelDeps{.ctx = Context::root(),
                         .host = host,
                         .dc = dc,
                         .geometry = geometry,
                         .input =
                             [&](const dcJSON& m) {
                               auto size = geometry->inputDimensions(m);
                               return bridge_->nativeInput(size.width, size.height, m, monitor_);
                             },
                         .monitors = [&] { return list; },
                         .captureSelect = [](std::int64_t) { return Result<void>{}; },
                         .selectedIndex = [] { return std::int64_t{0}; }});
  testing::settleOn(*dc, channel);
  dc->open();

  dc->deliver(R"({"type":"mouse","event":"move","x":10,"y":10})");
  const pid_t first = helper_->helperPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // The write may still reach the pipe before the kernel notices the helper has gone, so the
  // failure shows at the first or the second message.
  dc->deliver(R"({"type":"mouse","event":"move","x":20,"y":20})");
  dc->deliver(R"({"type":"mouse","event":"move","x":30,"y":30})");
  std::vector<std::string> errors;
  for (const auto& l : sink.lines()) {
    auto [kind, text] = testing::eventOf(l);
    if (kind == "input.error") errors.push_back(text);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0] == R"({"message":"helper de acessibilidade encerrou"})" ||
              errors[0] == R"({"message":"write: Broken pipe"})")
      << errors[0];
  // A new helper serves the next message.
  const std::size_t lines = sink.lines().size();
  dc->deliver(R"({"type":"mouse","event":"move","x":40,"y":40})");
  EXPECT_GT(helper_->helperPid(), 0);
  EXPECT_NE(helper_->helperPid(), first);
  EXPECT_EQ(sink.lines().size(), lines);
  // The viewer got the handshake (without a clipboard handler here) and nothing about the
  // failure.
  EXPECT_EQ(dc->types(),
            (std::vector<std::string>{"control.capabilities", "screen.monitors", "screen.info"}));
}

}  // namespace
}  // namespace kelto::core
