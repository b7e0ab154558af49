// The paste-shortcut rewriter on its own: which key sequences become Command shortcuts, which go
// through unchanged, and how the held-key table shapes the result.
#include "core/clipboard_shortcut.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kelto::core {
namespace {

// "d17" key down 17, "u17" key up 17, "m" a mouse move, "t" a text message.
dcJSON parseStep(const std::string& s) {
  if (s == "m") {
    dcJSON m;
    m.Type = "mouse";
    m.Event = "move";
    m.X = 5;
    return m;
  }
  if (s == "t") {
    dcJSON m;
    m.Type = "text";
    m.Text = "a";
    return m;
  }
  return keyMessage(s[0] == 'd' ? "down" : "up", std::stoll(s.substr(1)));
}

std::string show(const std::vector<dcJSON>& out) {
  std::string s;
  for (const auto& m : out) {
    if (!s.empty()) s += ' ';
    if (m.Type == "key") {
      s += (m.Event == "down" ? "d" : "u") + std::to_string(m.VK);
    } else {
      s += m.Type == "mouse" ? "m" : "t";
    }
  }
  return s;
}

// Pushes the steps and returns what would be sent after each step, joined with " | ".
std::string run(macClipboardShortcut& r, const std::string& steps) {
  std::istringstream in(steps);
  std::string step;
  std::string result;
  bool first = true;
  while (in >> step) {
    if (!first) result += " | ";
    first = false;
    result += show(r.push(parseStep(step)));
  }
  return result;
}

struct Case {
  const char* name;
  const char* before;  // pushed first, results ignored (to set up the held-key table)
  const char* steps;
  const char* sent;  // per step
  const char* held;  // what is still held back afterwards
};

class RewriterTable : public ::testing::TestWithParam<Case> {};

TEST_P(RewriterTable, SendsWhatTheSequenceCallsFor) {
  const Case& c = GetParam();
  macClipboardShortcut r;
  run(r, c.before);
  EXPECT_EQ(run(r, c.steps), c.sent);
  EXPECT_EQ(show(r.heldBack()), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RewriterTable,
    ::testing::Values(
        Case{"ControlV", "", "d17 d86 u86 u17", " |  |  | d91 d86 u86 u91", ""},
        Case{"ControlC", "", "d17 d67 u67 u17", " |  |  | d91 d67 u67 u91", ""},
        Case{"ControlX", "", "d17 d88 u88 u17", " |  |  | d91 d88 u88 u91", ""},
        Case{"ControlThenOtherLetter", "", "d17 d65", " | d17 d65", ""},
        Case{"ControlThenMouse", "", "d17 m", " | d17 m", ""},
        Case{"ControlThenText", "", "d17 t", " | d17 t", ""},
        Case{"ControlReleasedBeforeLetter", "", "d17 d67 u17", " |  | d17 d67 u17", ""},
        Case{"OtherLetterReleased", "", "d17 d67 u86", " |  | d17 d67 u86", ""},
        Case{"LetterUpFirst", "", "d17 u67", " | d17 u67", ""},
        Case{"ShiftHeld", "d16", "d17 d67 u67 u17", "d17 | d67 | u67 | u17", ""},
        Case{"ShiftReleasedAgain", "d16 u16", "d17 d86 u86 u17", " |  |  | d91 d86 u86 u91", ""},
        Case{"ControlAlreadySent", "d17 m", "d17 d86 u86 u17", " |  |  | u17 d91 d86 u86 u91", ""},
        Case{"SecondControlPressRestarts", "", "d17 d17 d86 u86 u17",
             " | d17 |  |  | u17 d91 d86 u86 u91", ""},
        Case{"KeysWithoutControl", "", "d86 u86", "d86 | u86", ""},
        Case{"WaitingForLetterUp", "", "d17 d86", " | ", "d17 d86"},
        Case{"WaitingForControlUp", "", "d17 d86 u86", " |  | ", "d17 d86 u86"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Rewriter, FlushHandsBackTheHeldKeysAndRemembersThem) {
  macClipboardShortcut r;
  EXPECT_EQ(show(r.push(keyMessage("down", 17))), "");
  EXPECT_EQ(show(r.flush()), "d17");
  EXPECT_FALSE(r.holding());
  EXPECT_TRUE(r.marked(17));
  // Control is marked held, but it is the only one: a new sequence is still rewritten, and
  // starts by releasing the Control the helper was told about.
  EXPECT_EQ(run(r, "d17 d67 u67 u17"), " |  |  | u17 d91 d67 u67 u91");
  EXPECT_FALSE(r.marked(17));
  EXPECT_FALSE(r.marked(91));
}

TEST(Rewriter, ResetForgetsHeldKeysAndHeldBackMessages) {
  macClipboardShortcut r;
  run(r, "d16 u99 d17");
  EXPECT_TRUE(r.marked(16));
  r.reset();
  EXPECT_FALSE(r.marked(16));
  EXPECT_TRUE(r.isolatedControl());
  EXPECT_FALSE(r.holding());
  EXPECT_EQ(run(r, "d17"), "");
  EXPECT_TRUE(r.holding());
}

TEST(Rewriter, NonKeyMessagesPassUnchanged) {
  macClipboardShortcut r;
  dcJSON m;
  m.Type = "mouse";
  m.Event = "down";
  m.X = 10;
  m.Y = 20;
  m.Button = 3;
  auto out = r.push(m);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], m);
  EXPECT_TRUE(r.isolatedControl());
}

}  // namespace
}  // namespace kelto::core
