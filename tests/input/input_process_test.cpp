// The real kelto-input binary on a private Xvfb display: the protocol over its pipes, the pointer,
// clicks, keys and text reaching an X client, the monitor list, and clean-up at end of input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "test_process.h"

// Xlib defines macros (Status, Bool, None) that clash with other names, so it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include "x_test_display.h"

namespace kelto::input::testing {
namespace {

using namespace std::chrono_literals;

// Replies are compared as whole text, so the order of the fields and the empty data object are
// part of what is checked.
constexpr const char* kOk = R"({"ok":true,"data":{},"error":""})";

// One Xvfb server serves the whole suite, while each test gets its own connection to it and a
// fresh helper process. The helper acts on the server and the test looks at the effect through its
// own connection, so nothing is taken from the helper's word alone. Pointer position and key
// bindings live in the server and outlast a test; a test that cares about them must set them or
// record them first.
class InputHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = XvfbServer::start(1280, 720);
    ASSERT_TRUE(server) << "Xvfb could not be started";
    xvfb_ = std::make_unique<XvfbServer>(std::move(*server));
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    // A failed assertion in SetUpTestSuite only leaves that function, so the pointer can still be
    // null here.
    ASSERT_NE(xvfb_, nullptr);
    display_.reset(XOpenDisplay(xvfb_->name().c_str()));
    ASSERT_TRUE(display_);
    auto helper = startHelper({{"DISPLAY", xvfb_->name()}}, {});
    ASSERT_TRUE(helper);
    helper_.emplace(std::move(*helper));
  }

  static std::optional<ChildProcess> startHelper(std::map<std::string, std::string> env,
                                                 std::vector<std::string> unset) {
    ChildProcess::Options options;
    options.argv = {KELTO_INPUT_BINARY};
    options.env = std::move(env);
    options.unset = std::move(unset);
    return ChildProcess::start(options);
  }

  // Sends one line and reads one reply. A reply left unread would be taken for the answer to the
  // next request, so code that writes to helper_ directly must read as many lines as it sent. A
  // missing reply comes back as an empty string, which matches no expected reply. The message is
  // cut at 200 characters because some requests are very long.
  std::string request(const std::string& line) {
    EXPECT_TRUE(helper_->write(line + "\n"));
    auto reply = helper_->readLine(10s);
    EXPECT_TRUE(reply) << "no reply to " << line.substr(0, 200);
    return reply.value_or("");
  }

  void expectOk(const std::string& line) { EXPECT_EQ(request(line), kOk) << line; }

  std::pair<int, int> pointer(unsigned int* mask = nullptr) {
    const PointerState p = queryPointer(display_.get());
    if (mask != nullptr) *mask = p.mask;
    return {p.x, p.y};
  }

  // Asks the server, not the helper, whether the key is held. XQueryKeymap fills 32 bytes with one
  // bit for each key code: code 50 is byte 6, bit 2. A keysym missing from the layout gives code 0
  // and so tests the first bit.
  bool keyDown(KeySym sym) {
    char keys[32];
    XQueryKeymap(display_.get(), keys);
    const KeyCode code = XKeysymToKeycode(display_.get(), sym);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  }

  // Counts the key codes that have no keysym bound at all. Tests compare the count before and
  // after typing to see whether the helper left one of its own bindings behind.
  int freeKeycodes() {
    int minCode = 0;
    int maxCode = 0;
    XDisplayKeycodes(display_.get(), &minCode, &maxCode);
    int per = 0;
    // Both ends of the range are included, hence the + 1: codes 8 to 255 make 248 rows. Each row
    // holds "per" keysyms, and the row of code minCode + c starts at map + c * per.
    KeySym* map = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(minCode),
                                      maxCode - minCode + 1, &per);
    int count = 0;
    for (int c = 0; c <= maxCode - minCode; ++c) {
      // An empty slot is NoSymbol, which is 0. A code is free only if its whole row is empty, and
      // the result adds 0 or 1 to the count.
      count += std::all_of(map + c * per, map + (c + 1) * per, [](KeySym s) { return !s; });
    }
    XFree(map);
    return count;
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  DisplayPtr display_;
  // Declared after display_ and therefore destroyed before it.
  std::optional<ChildProcess> helper_;
};

std::unique_ptr<XvfbServer> InputHelperTest::xvfb_;

TEST_F(InputHelperTest, AnswersEveryLineAndExitsCleanlyAtEndOfInput) {
  // An empty line still gets an answer, so requests and replies stay paired. The run of 200000
  // braces must fail like other bad input and leave the helper able to answer the next line. The
  // last case ends in a carriage return, which is not part of the request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"({"ok":false,"data":{},"error":"invalid_command"})"},
      {"{}", R"({"ok":false,"data":{},"error":"invalid_command"})"},
      {std::string(200000, '{'), R"({"ok":false,"data":{},"error":"invalid_command"})"},
      {R"({"type":"jump"})", R"({"ok":false,"data":{},"error":"unknown_command"})"},
      {R"({"type":"text","text":")" + std::string(32769, 'a') + "\"}",
       R"({"ok":false,"data":{},"error":"text_too_large"})"},
      {"{\"type\":\"release\"}\r", kOk},
  };
  for (const auto& [line, reply] : cases)
    EXPECT_EQ(request(line), reply);
  // A burst of requests written at once is answered line by line, in order.
  std::string burst;
  // Good and unknown commands alternate, so a lost or swapped reply shows up at once. A pair of
  // replies is 33 + 49 = 82 bytes with line feeds, 41000 bytes in all, which fits in a default 64
  // KiB Linux pipe until the test starts reading.
  for (int i = 0; i < 500; ++i) {
    burst += R"({"type":"mouse","x":)" + std::to_string(i) + R"(,"y":7})" + "\n";
    burst += std::string(R"({"type":"nope"})") + "\n";
  }
  ASSERT_TRUE(helper_->write(burst));
  for (int i = 0; i < 500; ++i) {
    // Stops at the first mismatch; going on could cost a ten-second timeout for each of the
    // remaining reads.
    ASSERT_EQ(helper_->readLine(10s), kOk) << i;
    ASSERT_EQ(helper_->readLine(10s), R"({"ok":false,"data":{},"error":"unknown_command"})");
  }
  // The last mouse request of the burst has i = 499, and moves are applied in the order they were
  // sent.
  EXPECT_EQ(pointer(), std::make_pair(499, 7));
  helper_->closeInput();
  EXPECT_EQ(helper_->wait(10s), 0);
  // Nothing may follow the last reply, not even during the clean-up at exit.
  EXPECT_EQ(helper_->readRest(1s), "");
}

TEST_F(InputHelperTest, MovesTheRealPointer) {
  // The last pair is the far corner of the 1280 by 720 screen, as positions count from 0. The
  // pointer is read straight after each reply without waiting, so the helper must have its move
  // carried out by the server before it answers.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{100, 200}, {0, 0}, {1279, 719}}) {
    expectOk(R"({"type":"mouse","event":"move","x":)" + std::to_string(x) + R"(,"y":)" +
             std::to_string(y) + "}");
    EXPECT_EQ(pointer(), std::make_pair(x, y));
  }
  // Positions outside the screen end at its edge.
  expectOk(R"({"type":"mouse","x":5000,"y":-40})");
  EXPECT_EQ(pointer(), std::make_pair(1279, 0));

  // The same position as another X client reads it.
  expectOk(R"({"type":"mouse","x":321,"y":123})");
  ChildProcess::Options options;
  options.argv = {"xdotool", "getmouselocation"};
  options.env = {{"DISPLAY", xvfb_->name()}};
  auto xdotool = ChildProcess::start(options);
  ASSERT_TRUE(xdotool);
  const std::string where = xdotool->readRest(10s);
  // rfind with position 0 tests for a prefix. The space after 123 keeps a longer number such as
  // 1234 from matching.
  EXPECT_EQ(where.rfind("x:321 y:123 ", 0), 0u) << where;
  EXPECT_EQ(xdotool->wait(10s), 0);
}

TEST_F(InputHelperTest, ClicksDragsAndWheelReachAClient) {
  // Opened before the first request, so that the recorder is there when the first event happens.
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  expectOk(R"({"type":"mouse","event":"down","x":300,"y":400,"button":1})");
  expectOk(R"({"type":"mouse","event":"up","x":300,"y":400,"button":1})");
  expectOk(R"({"type":"mouse","event":"down","x":310,"y":410,"button":3})");
  expectOk(R"({"type":"mouse","event":"up","x":310,"y":410,"button":3})");
  // Keeps presses and releases only. The pointer also moves between the clicks, and those motion
  // events would upset an exact comparison.
  const auto buttons = [](const std::vector<RecordedEvent>& ev) {
    std::vector<std::tuple<int, unsigned, int, int>> out;
    for (const auto& e : ev) {
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        out.emplace_back(e.type, e.button, e.x, e.y);
      }
    }
    return out;
  };
  const std::vector<std::tuple<int, unsigned, int, int>> clicks = {{ButtonPress, 1, 300, 400},
                                                                   {ButtonRelease, 1, 300, 400},
                                                                   {ButtonPress, 3, 310, 410},
                                                                   {ButtonRelease, 3, 310, 410}};
  // The events come over a separate connection and may arrive after the helper's reply, so the
  // test waits for the count first and compares the contents afterwards.
  EXPECT_TRUE(recorder->waitFor([&](const auto& ev) { return buttons(ev).size() >= 4; }, 10s));
  EXPECT_EQ(buttons(recorder->events()), clicks);

  // A drag: motion with the left button held, ending where the release happens.
  recorder->clear();
  // No button is given here, and the press counts as the left one, as the Button1Mask check below
  // needs.
  expectOk(R"({"type":"mouse","event":"down","x":10,"y":10})");
  expectOk(R"({"type":"mouse","event":"move","x":50,"y":60})");
  expectOk(R"({"type":"mouse","event":"up","x":50,"y":60})");
  EXPECT_TRUE(recorder->waitFor(
      [](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(),
                           [](const auto& e) { return e.type == ButtonRelease; });
      },
      10s));
  const auto& ev = recorder->events();
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const auto& e) {
    return e.type == MotionNotify && e.x == 50 && e.y == 60 && (e.state & Button1Mask) != 0;
  }));

  // The wheel: three notches down, then two to the right (clamped requests are tested elsewhere).
  recorder->clear();
  // Core X has no wheel event: a notch is a press and release of button 4 to 7, where 5 is down
  // and 7 is right. Three notches and two make the five presses waited for.
  expectOk(R"({"type":"mouse","event":"wheel","dy":3})");
  expectOk(R"({"type":"mouse","event":"wheel","dx":2})");
  EXPECT_TRUE(recorder->waitFor(
      [](const auto& evs) {
        return std::count_if(evs.begin(), evs.end(),
                             [](const auto& e) { return e.type == ButtonPress; }) >= 5;
      },
      10s));
  std::vector<unsigned> wheel;
  for (const auto& e : recorder->events()) {
    if (e.type == ButtonPress) wheel.push_back(e.button);
  }
  EXPECT_EQ(wheel, (std::vector<unsigned>{5, 5, 5, 7, 7}));
}

TEST_F(InputHelperTest, KeysCarryTheirModifiers) {
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  // Eleven keys are pressed but only ten presses are expected: vk 107 has no mapping, so it is
  // answered with ok and sends nothing. The first line for vk 65 has no event field, which counts
  // as a press.
  const std::vector<std::string> lines = {R"({"type":"key","vk":16,"event":"down"})",
                                          R"({"type":"key","vk":65})",
                                          R"({"type":"key","vk":65,"event":"up"})",
                                          R"({"type":"key","vk":16,"event":"up"})",
                                          R"({"type":"key","vk":17,"event":"down"})",
                                          R"({"type":"key","vk":67,"event":"down"})",
                                          R"({"type":"key","vk":67,"event":"up"})",
                                          R"({"type":"key","vk":17,"event":"up"})",
                                          R"({"type":"key","vk":49,"event":"down"})",
                                          R"({"type":"key","vk":49,"event":"up"})",
                                          R"({"type":"key","vk":13,"event":"down"})",
                                          R"({"type":"key","vk":13,"event":"up"})",
                                          R"({"type":"key","vk":107,"event":"down"})",
                                          R"({"type":"key","vk":18})",
                                          R"({"type":"key","vk":70})",
                                          R"({"type":"key","vk":70,"event":"up"})",
                                          R"({"type":"key","vk":18,"event":"up"})",
                                          R"({"type":"key","vk":91})",
                                          R"({"type":"key","vk":86})",
                                          R"({"type":"key","vk":86,"event":"up"})",
                                          R"({"type":"key","vk":91,"event":"up"})"};
  for (const auto& line : lines)
    expectOk(line);
  // Only the four modifiers under test are kept from the state, so that a lock key or a held
  // button does not disturb the comparison.
  const auto presses = [](const std::vector<RecordedEvent>& ev) {
    std::vector<std::pair<unsigned long, unsigned>> out;
    for (const auto& e : ev) {
      if (e.type == KeyPress) {
        out.emplace_back(e.keysym, e.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
      }
    }
    return out;
  };
  // An event's state is what was held just before it, so a modifier's own press shows 0 and the
  // key after it shows the mask. Shift also changes the keysym to XK_A, while Control leaves XK_c
  // in lower case.
  EXPECT_TRUE(recorder->waitFor([&](const auto& ev) { return presses(ev).size() >= 10; }, 10s));
  // Alt is the first modifier and the Windows keys are Super (Mod4) on this keyboard.
  const std::vector<std::pair<unsigned long, unsigned>> expected = {
      {XK_Shift_L, 0}, {XK_A, ShiftMask}, {XK_Control_L, 0}, {XK_c, ControlMask}, {XK_1, 0},
      {XK_Return, 0},  {XK_Alt_L, 0},     {XK_f, Mod1Mask},  {XK_Super_L, 0},     {XK_v, Mod4Mask}};
  EXPECT_EQ(presses(recorder->events()), expected);
}

TEST_F(InputHelperTest, TypesTextIntoAClientAndUnbindsItsKeysOnExit) {
  // Taken before any typing, as the reference for the count after the helper has exited.
  const int freeBefore = freeKeycodes();
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  // Held Shift must not change typed text.
  expectOk(R"({"type":"key","vk":16})");
  // In the raw string the backslashes reach the helper, which decodes them as JSON escapes. The
  // pair d83d, de00 is the one character U+1F600, and the carriage return with line feed must
  // arrive as a single new line.
  expectOk(R"({"type":"text","text":"Olá, Mundo! ção € \ud83d\ude00\tend\r\n"})");
  expectOk(R"({"type":"key","vk":16,"event":"up"})");
  const std::u32string expected = U"Olá, Mundo! ção € \U0001F600\tend\n";
  EXPECT_TRUE(recorder->waitFor(
      [&](const auto& ev) { return typedText(ev).size() >= expected.size(); }, 10s));
  EXPECT_EQ(typedText(recorder->events()), expected);

  helper_->closeInput();
  EXPECT_EQ(helper_->wait(10s), 0);
  // Read only after wait() has returned, because the bindings are taken back while the helper
  // shuts down.
  EXPECT_EQ(freeKeycodes(), freeBefore);
}

// Goes through the JSON writer because the text may hold quotes and backslashes, as the run of
// printable ASCII does.
std::string textLine(const std::string& text) {
  std::string line;
  json::Writer(line).beginObject().field("type", "text").field("text", text).endObject();
  return line;
}

TEST_F(InputHelperTest, TypesEveryPrintableAsciiCharacterWithTheLayoutsOwnKeys) {
  const int freeBefore = freeKeycodes();
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  std::string ascii;
  std::u32string expected;
  // From space to tilde, 95 characters; 0x7F is the DEL control character and is left out.
  for (char c = 0x20; c < 0x7F; ++c) {
    ascii += c;
    expected += static_cast<char32_t>(c);
  }
  expectOk(textLine(ascii));
  EXPECT_TRUE(recorder->waitFor(
      [&](const auto& ev) { return typedText(ev).size() >= expected.size(); }, 10s));
  EXPECT_EQ(typedText(recorder->events()), expected);
  EXPECT_EQ(freeKeycodes(), freeBefore);  // no key code was rebound
}

TEST_F(InputHelperTest, TypesMoreDistinctCharactersThanThereAreSpareKeys) {
  auto recorder = EventRecorder::open(xvfb_->name());
  ASSERT_TRUE(recorder);
  // 48 Greek letters, none on the layout: the spare key codes are rebound while the client
  // reads, which it does here at the same time as the helper types.
  std::u32string expected;
  // Each range has 25 code points and loses one: U+03A2 is not assigned, and U+03C2 is the final
  // form of sigma. That leaves 24 capitals and 24 small letters.
  for (char32_t c = U'\u0391'; c <= U'\u03a9'; ++c) {
    if (c != U'\u03a2') expected += c;
  }
  for (char32_t c = U'\u03b1'; c <= U'\u03c9'; ++c) {
    if (c != U'\u03c2') expected += c;
  }
  std::string utf8;
  for (const char32_t c : expected) {
    // Two bytes are enough for code points from U+0080 to U+07FF. U+0391 gives 0xCE 0x91.
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  // Written without request(), which would wait for the reply first and only then let the recorder
  // read. The reply is collected at the end of the test.
  ASSERT_TRUE(helper_->write(textLine(utf8) + "\n"));
  EXPECT_TRUE(recorder->waitFor(
      [&](const auto& ev) { return typedText(ev).size() >= expected.size(); }, 10s));
  EXPECT_EQ(typedText(recorder->events()), expected);
  EXPECT_EQ(helper_->readLine(10s), kOk);
}

TEST_F(InputHelperTest, EndOfInputReleasesHeldButtonsAndKeys) {
  expectOk(R"({"type":"mouse","event":"down","x":20,"y":30})");
  expectOk(R"({"type":"key","vk":16})");
  expectOk(R"({"type":"key","vk":18})");
  unsigned int mask = 0;
  // Confirms that the button and key really are down, so that finding them up after the exit
  // proves a release.
  pointer(&mask);
  EXPECT_NE(mask & Button1Mask, 0u);
  EXPECT_TRUE(keyDown(XK_Shift_L));
  helper_->closeInput();
  EXPECT_EQ(helper_->wait(10s), 0);
  pointer(&mask);
  EXPECT_EQ(mask & (Button1Mask | ShiftMask | Mod1Mask), 0u);
  EXPECT_FALSE(keyDown(XK_Shift_L));
  EXPECT_FALSE(keyDown(XK_Alt_L));
}

TEST_F(InputHelperTest, ReleaseCommandLetsGoWhileRunning) {
  // The helper stays alive in this test, so the release must come from the command and not from
  // the end of input. The pointer must stay where the press put it.
  expectOk(R"({"type":"mouse","event":"down","x":20,"y":30,"button":3})");
  expectOk(R"({"type":"key","vk":17})");
  expectOk(R"({"type":"release"})");
  unsigned int mask = 0;
  EXPECT_EQ(pointer(&mask), std::make_pair(20, 30));
  EXPECT_EQ(mask & (Button3Mask | ControlMask), 0u);
  EXPECT_FALSE(keyDown(XK_Control_L));
}

// Unpacks the list from a reply. On a bad reply it returns an empty array, so the caller's size
// check fails cleanly. ASSERT cannot be used here because it needs a function that returns void.
json::Doc monitors(const std::string& reply) {
  auto doc = json::parse(reply);
  EXPECT_TRUE(doc && doc->is_object()) << reply;
  if (!doc || !doc->is_object()) return json::Doc::array();
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_EQ((*doc)["error"], "");
  return (*doc)["data"];
}

TEST_F(InputHelperTest, ListsTheScreenAsItsMonitor) {
  const json::Doc list = monitors(request(R"({"type":"monitors"})"));
  // Must stop the test on a wrong size, since the next line reads the first element.
  ASSERT_EQ(list.size(), 1u);
  const json::Doc& m = list[0];
  // The monitor is the screen's one RandR output, named by that output's identifier.
  XRRScreenResources* res =
      XRRGetScreenResourcesCurrent(display_.get(), DefaultRootWindow(display_.get()));
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(res->noutput, 1);
  // The identifier is sent as a decimal string, not as a number. The resources are freed only
  // after it has been read.
  EXPECT_EQ(m["id"], std::to_string(res->outputs[0]));
  XRRFreeScreenResources(res);
  EXPECT_EQ(m["index"], 0);
  EXPECT_EQ(m["name"], "Monitor 1");
  EXPECT_EQ(m["x"], 0);
  EXPECT_EQ(m["y"], 0);
  EXPECT_EQ(m["w"], 1280);
  EXPECT_EQ(m["h"], 720);
  EXPECT_EQ(m["primary"], true);
}

TEST(InputHelperNoDisplay, ExitsWithAClearError) {
  // Three ways to have no display: the variable removed, set to empty, and naming a server that
  // does not answer. The empty map marks the first case, where DISPLAY must be taken out because
  // the test's own environment may have it.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"DISPLAY", ""}}, {{"DISPLAY", ":64999"}}}) {
    ChildProcess::Options options;
    options.argv = {KELTO_INPUT_BINARY};
    options.env = env;
    if (env.empty()) options.unset = {"DISPLAY"};
    auto helper = ChildProcess::start(options);
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->wait(10s), 1);
    EXPECT_NE(helper->readErrors(1s).find("X display"), std::string::npos);
    // The message goes to standard error only; standard output is kept for replies, so a reader of
    // the protocol sees no stray line.
    EXPECT_EQ(helper->readRest(1s), "");
  }
}

}  // namespace
}  // namespace kelto::input::testing
