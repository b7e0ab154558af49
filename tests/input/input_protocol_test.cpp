// The helper's line protocol and event bookkeeping, on the recording poster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "input/command_loop.h"
#include "input/recording_poster.h"

namespace kelto::input {
namespace {

// The exact reply text without its line feed, which handleLine leaves out and the pipe loop adds.
constexpr const char* kOk = R"({"ok":true,"data":{},"error":""})";

std::string failure(const char* code) {
  return std::string(R"({"ok":false,"data":{},"error":")") + code + "\"}";
}

// Drives the command loop by direct calls, with no pipes. The poster records events instead of
// sending them, and it is declared first because the loop is built on a reference to it. Held keys
// and buttons carry over from one send() to the next, so the tables use a new Session for each
// case.
struct Session {
  RecordingPoster poster;
  CommandLoop loop{poster};
  std::string send(std::string_view line) {
    std::string reply;
    loop.handleLine(line, reply);
    return reply;
  }
};

// A request of exactly `size` bytes: a "release" request padded inside an ignored string.
std::string paddedRelease(std::size_t size) {
  // The head is 25 bytes and the tail 2, so size 30 gives three padding characters. The size must
  // be at least 27, or the unsigned subtraction wraps.
  const std::string head = R"({"type":"release","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Puts the text in as it is, so it must not hold characters that JSON wants escaped.
std::string textRequest(const std::string& utf8) {
  return R"({"type":"text","text":")" + utf8 + "\"}";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

std::u16string repeat16(std::u16string_view s, std::size_t n) {
  std::u16string out;
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// The reply and the posting of events are checked apart, since ok does not mean that something was
// posted: empty text and an unmapped key are accepted and do nothing.
struct ReplyCase {
  const char* name;
  std::string line;
  bool trusted;
  std::string reply;
  bool posts;  // whether events are expected
};

// The cases fix the order of the checks. Bad JSON is reported even when untrusted; then comes the
// permission, ahead of both the unknown command and the text limit; the monitor list needs no
// permission. Limits are inclusive, so a request of exactly kMaxLineBytes or kMaxTextUnits still
// passes.
TEST(InputProtocol, RepliesFollowTheLimitsAndErrorCodes) {
  // The case with a NUL gives its length by hand: 18 visible characters plus the NUL make 19.
  // Without the length the string would end before the NUL and be a valid request.
  const std::vector<ReplyCase> cases = {
      {"empty line", "", true, failure("invalid_command"), false},
      {"not json", "mouse", true, failure("invalid_command"), false},
      {"truncated json", R"({"type":"mouse")", true, failure("invalid_command"), false},
      {"array", R"(["mouse"])", true, failure("invalid_command"), false},
      {"string", R"("mouse")", true, failure("invalid_command"), false},
      {"null", "null", true, failure("invalid_command"), false},
      {"empty object", "{}", true, failure("invalid_command"), false},
      {"no type", R"({"event":"down"})", true, failure("invalid_command"), false},
      {"type not a string", R"({"type":5})", true, failure("invalid_command"), false},
      {"type null", R"({"type":null})", true, failure("invalid_command"), false},
      {"invalid json untrusted", "{", false, failure("invalid_command"), false},
      {"invalid utf-8", "{\"type\":\"text\",\"text\":\"\xff\"}", true, failure("invalid_command"),
       false},
      {"nul byte", std::string("{\"type\":\"release\"}\0", 19), true, failure("invalid_command"),
       false},
      {"two values", R"({"type":"release"} {"type":"release"})", true, failure("invalid_command"),
       false},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), true,
       failure("invalid_command"), false},
      {"unknown command", R"({"type":"jump"})", true, failure("unknown_command"), false},
      {"unknown command untrusted", R"({"type":"jump"})", false,
       failure("accessibility_permission_required"), false},
      {"type is case sensitive", R"({"type":"Mouse"})", true, failure("unknown_command"), false},
      {"mouse untrusted", R"({"type":"mouse"})", false,
       failure("accessibility_permission_required"), false},
      {"release untrusted", R"({"type":"release"})", false,
       failure("accessibility_permission_required"), false},
      {"monitors untrusted", R"({"type":"monitors"})", false, R"({"ok":true,"data":[],"error":""})",
       false},
      {"key names without case", R"({"TYPE":"mouse","X":3})", true, kOk, true},
      {"unknown keys ignored", R"({"type":"mouse","extra":{"a":[1,2]}})", true, kOk, true},
      {"line at the limit", paddedRelease(kMaxLineBytes), true, kOk, false},
      {"line over the limit", paddedRelease(kMaxLineBytes + 1), true, failure("invalid_command"),
       false},
      {"empty text", textRequest(""), true, kOk, false},
      {"text not a string", R"({"type":"text","text":12})", true, kOk, false},
      {"text at the limit", textRequest(std::string(kMaxTextUnits, 'a')), true, kOk, true},
      {"text over the limit", textRequest(std::string(kMaxTextUnits + 1, 'a')), true,
       failure("text_too_large"), false},
      // Characters outside the basic plane count two units each.
      {"surrogate pairs at the limit", textRequest(repeat("\xF0\x9F\x98\x80", kMaxTextUnits / 2)),
       true, kOk, true},
      {"surrogate pairs over the limit",
       textRequest(repeat("\xF0\x9F\x98\x80", kMaxTextUnits / 2) + "a"), true,
       failure("text_too_large"), false},
      {"text too large untrusted", textRequest(std::string(kMaxTextUnits + 1, 'a')), false,
       failure("accessibility_permission_required"), false},
      {"unmapped key", R"({"type":"key","vk":107})", true, kOk, false},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Set before the request, because the permission is looked at while the line is handled.
    s.poster.isTrusted = c.trusted;
    EXPECT_EQ(s.send(c.line), c.reply);
    EXPECT_EQ(!s.poster.records.empty(), c.posts);
  }
}

// The position in the list decides index and name, whatever the poster filled in: index 7 with
// name "ignored" comes out as 0 and "Monitor 1". The identifier, the negative x and the primary
// flag pass through unchanged. It also works without permission.
TEST(InputProtocol, MonitorListIsNumberedByPosition) {
  Session s;
  s.poster.isTrusted = false;
  s.poster.displays = {Monitor{"69733378", 7, "ignored", -1920, 0, 1920, 1080, false},
                       Monitor{"1", 0, "", 0, 0, 2560, 1440, true}};
  EXPECT_EQ(s.send(R"({"type":"monitors"})"),
            R"({"ok":true,"data":[)"
            R"({"id":"69733378","index":0,"name":"Monitor 1","x":-1920,"y":0,"w":1920,"h":1080,)"
            R"("primary":false},)"
            R"({"id":"1","index":1,"name":"Monitor 2","x":0,"y":0,"w":2560,"h":1440,)"
            R"("primary":true}],"error":""})");
}

// Builds an expected mouse event; the defaults are the left button and no modifier flags.
MouseRecord mouse(MouseEventType t, double x, double y, MouseButton b = MouseButton::kLeft,
                  EventFlags f = 0) {
  return MouseRecord{t, Point{x, y}, b, f};
}
// A flags value of 0 and no value at all are different records. Ordinary key events carry a value,
// even if it is 0, while the key releases done by the clean-up carry none.
KeyRecord key(std::int64_t vk, std::uint16_t code, bool down, std::optional<EventFlags> f = 0) {
  return KeyRecord{Key{vk, code}, down, f};
}

// The lines are sent in order to one session, then the posted events and what is still held are
// compared. The held lists are in ascending order, not in the order of pressing: button 3 and then
// button 1 gives {1, 3}.
struct SequenceCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<Record> records;
  std::vector<std::int64_t> buttonsAfter;
  std::vector<std::int64_t> keysAfter;
};

// A move becomes a drag according to the buttons held, not the button in the request, and left
// goes before right. Button 7 is posted as left but held as 7, so the next move is a plain one.
// Wheel steps are cut to 20 either way and change sign: dy 120 gives -20 and dx -3 gives 3, with
// the vertical step first in the record.
TEST(InputEvents, CommandsBecomeTheRightEvents) {
  // "ç" and nine emoji, then the first half of the tenth.
  std::u16string splitFirst = u"\u00e7";
  splitFirst += repeat16(u"\U0001F600", 9);
  splitFirst.push_back(u'\xD83D');
  using T = MouseEventType;
  using B = MouseButton;
  // A modifier's flag is already set on its own press and already gone on its own release.
  // Clean-up lets go of buttons before keys, so the button release still carries the Shift flag.
  // It happens at the poster's pointer position, not where the button went down.
  const std::vector<SequenceCase> cases = {
      {"bare mouse is a move to the origin",
       {R"({"type":"mouse"})"},
       {mouse(T::kMoved, 0, 0)},
       {},
       {}},
      {"values that are not integers take the defaults",
       {R"({"type":"mouse","x":1.5,"y":"7","button":"3","event":4})",
        R"({"type":"mouse","x":1e30,"y":18446744073709551615})"},
       {mouse(T::kMoved, 0, 0), mouse(T::kMoved, 0, 0)},
       {},
       {}},
      {"left drag",
       {R"({"type":"mouse","event":"down","x":10,"y":20})",
        R"({"type":"mouse","event":"move","x":30,"y":40,"button":3})",
        R"({"type":"mouse","event":"up","x":30,"y":40})"},
       {mouse(T::kLeftDown, 10, 20), mouse(T::kLeftDragged, 30, 40), mouse(T::kLeftUp, 30, 40)},
       {},
       {}},
      {"right drag",
       {R"({"type":"mouse","event":"down","button":3})", R"({"type":"mouse","x":5,"y":6})"},
       {mouse(T::kRightDown, 0, 0, B::kRight), mouse(T::kRightDragged, 5, 6, B::kRight)},
       {3},
       {}},
      {"middle drag and release",
       {R"({"type":"mouse","event":"down","button":2})",
        R"({"type":"mouse","event":"move","x":-5,"y":6})",
        R"({"type":"mouse","event":"up","button":2})"},
       {mouse(T::kOtherDown, 0, 0, B::kCenter), mouse(T::kOtherDragged, -5, 6, B::kCenter),
        mouse(T::kOtherUp, 0, 0, B::kCenter)},
       {},
       {}},
      {"left wins over right while both are held",
       {R"({"type":"mouse","event":"down","button":3})",
        R"({"type":"mouse","event":"down","button":1})", R"({"type":"mouse","x":1,"y":1})"},
       {mouse(T::kRightDown, 0, 0, B::kRight), mouse(T::kLeftDown, 0, 0),
        mouse(T::kLeftDragged, 1, 1)},
       {1, 3},
       {}},
      {"other button numbers act as left but are kept as given",
       {R"({"type":"mouse","event":"down","button":7})", R"({"type":"mouse","x":1,"y":2})"},
       {mouse(T::kLeftDown, 0, 0), mouse(T::kMoved, 1, 2)},
       {7},
       {}},
      {"an unknown event name is a move that keeps the request's button",
       {R"({"type":"mouse","event":"down","button":1})",
        R"({"type":"mouse","event":"drag","button":3,"x":4,"y":4})"},
       {mouse(T::kLeftDown, 0, 0), mouse(T::kLeftDragged, 4, 4, B::kRight)},
       {1},
       {}},
      {"release of a button that is not held is still posted",
       {R"({"type":"mouse","event":"up","button":3})"},
       {mouse(T::kRightUp, 0, 0, B::kRight)},
       {},
       {}},
      {"wheel is clamped, inverted and ignores the position",
       {R"({"type":"mouse","event":"wheel","dy":120,"x":50,"y":50})",
        R"({"type":"mouse","event":"wheel","dx":-3,"dy":2})",
        R"({"type":"mouse","event":"wheel","dx":-9000000000})"},
       {ScrollRecord{-20, 0, 0}, ScrollRecord{-2, 3, 0}, ScrollRecord{0, 20, 0}},
       {},
       {}},
      {"a key without event is a press",
       {R"({"type":"key","vk":65})"},
       {key(65, 0, true)},
       {},
       {65}},
      {"any event but up presses",
       {R"({"type":"key","vk":66,"event":"down"})", R"({"type":"key","vk":66,"event":"x"})"},
       {key(66, 11, true), key(66, 11, true)},
       {},
       {66}},
      {"shift applies to later keys and not to its own release",
       {R"({"type":"key","vk":16})", R"({"type":"key","vk":65})",
        R"({"type":"key","vk":65,"event":"up"})", R"({"type":"key","vk":16,"event":"up"})"},
       {key(16, 56, true, kFlagShift), key(65, 0, true, kFlagShift), key(65, 0, false, kFlagShift),
        key(16, 56, false, 0)},
       {},
       {}},
      {"command from either windows key, with control and alt",
       {R"({"type":"key","vk":92})", R"({"type":"key","vk":17})", R"({"type":"key","vk":18})",
        R"({"type":"key","vk":86})"},
       {key(92, 54, true, kFlagCommand), key(17, 59, true, kFlagCommand | kFlagControl),
        key(18, 58, true, kFlagCommand | kFlagControl | kFlagAlternate),
        key(86, 9, true, kFlagCommand | kFlagControl | kFlagAlternate)},
       {},
       {17, 18, 86, 92}},
      {"paste shortcut carries the command flag",
       {R"({"type":"key","vk":91})", R"({"type":"key","vk":86})"},
       {key(91, 55, true, kFlagCommand), key(86, 9, true, kFlagCommand)},
       {},
       {86, 91}},
      {"modifiers apply to mouse and wheel events",
       {R"({"type":"key","vk":16})", R"({"type":"mouse","event":"down","x":1,"y":1})",
        R"({"type":"mouse","event":"wheel","dy":-1})"},
       {key(16, 56, true, kFlagShift), mouse(T::kLeftDown, 1, 1, B::kLeft, kFlagShift),
        ScrollRecord{1, 0, kFlagShift}},
       {1},
       {16}},
      {"caps lock is posted but sets no flag",
       {R"({"type":"key","vk":20})", R"({"type":"key","vk":65})"},
       {key(20, 57, true), key(65, 0, true)},
       {},
       {20, 65}},
      {"keys without a table entry do nothing",
       {R"({"type":"key","vk":107})", R"({"type":"key","vk":0})", R"({"type":"key","vk":-65})",
        R"({"type":"key","vk":124})"},
       {},
       {},
       {}},
      {"text in pieces of twenty code units",
       {textRequest(std::string(45, 'x'))},
       {TextRecord{std::u16string(20, u'x')}, TextRecord{std::u16string(20, u'x')},
        TextRecord{std::u16string(5, u'x')}},
       {},
       {}},
      {"text is cut by code units, not characters",
       {textRequest("\xC3\xA7" + repeat("\xF0\x9F\x98\x80", 10))},
       {TextRecord{splitFirst}, TextRecord{u"\xDE00"}},
       {},
       {}},
      {"release lets go of everything at the pointer",
       {R"({"type":"mouse","event":"down","x":9,"y":9})", R"({"type":"key","vk":16})",
        R"({"type":"release"})"},
       {mouse(T::kLeftDown, 9, 9), key(16, 56, true, kFlagShift),
        mouse(T::kLeftUp, 33, 44, B::kLeft, kFlagShift), key(16, 56, false, std::nullopt)},
       {},
       {}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Differs from every position used in the requests, so an event at 33, 44 can only have taken
    // it from the poster.
    s.poster.pointer = Point{33, 44};
    // Each line must be answered with ok, including those that post no event.
    for (const std::string& line : c.lines)
      EXPECT_EQ(s.send(line), kOk) << line;
    EXPECT_EQ(s.poster.records, c.records);
    // Copied into a vector so that the contents can be compared with the expected list and printed
    // on failure.
    EXPECT_EQ(std::vector<std::int64_t>(s.loop.synth().heldButtons().begin(),
                                        s.loop.synth().heldButtons().end()),
              c.buttonsAfter);
    EXPECT_EQ(std::vector<std::int64_t>(s.loop.synth().heldKeys().begin(),
                                        s.loop.synth().heldKeys().end()),
              c.keysAfter);
  }
}

// Code 0 is a real key here, the one for vk 65, so a missing entry has to be an empty optional and
// not 0. The cases take both ends of the letters, the digits and the function keys from 112 to
// 123, then values with no entry, such as 124 just past that range.
TEST(InputEvents, KeyTableHasItsEntries) {
  EXPECT_EQ(keyTableSize(), 79u);
  const std::vector<std::pair<std::int64_t, std::optional<std::uint16_t>>> cases = {
      {65, 0},
      {90, 6},
      {48, 29},
      {57, 25},
      {112, 122},
      {123, 111},
      {8, 51},
      {13, 36},
      {46, 117},
      {91, 55},
      {92, 54},
      {186, 41},
      {222, 39},
      {192, 50},
      {47, std::nullopt},
      {107, std::nullopt},
      {124, std::nullopt},
      {45, std::nullopt},
  };
  for (const auto& [vk, code] : cases)
    EXPECT_EQ(keyCodeFor(vk), code) << vk;
}

// Writes `data` to a pipe from another thread and runs the command loop on the other end.
struct PipeRun {
  std::string output;
  // Stays at -1 until the loop has returned, so it cannot be mistaken for a normal end.
  int status = -1;
};

// Runs the loop on the calling thread with a writer and a reader beside it. A pipe holds a limited
// amount, so writing all the input first, or leaving the replies unread, could block for good.
// Index 0 of each pair is the read end and index 1 the write end.
PipeRun runOverPipes(RecordingPoster& poster, const std::string& data) {
  int in[2];
  int out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread writer([&] {
    writeAll(in[1], data);
    // Closing the write end is what gives the loop its end of input; without it the loop would go
    // on waiting.
    close(in[1]);
  });
  PipeRun run;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    // Ends with 0 once the write end is closed and the pipe is empty, or with a negative value on
    // an error.
    while ((n = read(out[0], buf, sizeof buf)) > 0)
      run.output.append(buf, n);
  });
  CommandLoop loop(poster);
  run.status = runCommandLoop(in[0], out[1], loop);
  // Must come before reader.join(), because the reader sees the end of the output only when this
  // write end is closed.
  close(out[1]);
  writer.join();
  // The output belongs to the reader thread until this join, so it may be returned only
  // afterwards.
  reader.join();
  close(in[0]);
  close(out[0]);
  return run;
}

TEST(InputLoop, AnswersEveryLineInOrderAndReleasesAtEndOfInput) {
  RecordingPoster poster;
  poster.pointer = Point{5, 6};
  // A line far too long must cost one error reply and leave the lines after it intact.
  const std::string longLine = std::string(300000, 'x');
  // The carriage return before a line feed is not part of the line: a request at the size limit
  // still fits with it.
  const std::string input = paddedRelease(kMaxLineBytes) + "\r\n" +
                            std::string(R"({"type":"key","vk":16})") + "\r\n" + "\n" + longLine +
                            "\n" + R"({"type":"mouse","event":"down","button":3})" + "\n" +
                            R"({"type":"mouse","x":1,"y":2})";  // last line without a line feed
  // Six lines go in and six replies come out: release, key, the empty line, the long line, button
  // down and the final move. The last is handled although no line feed follows it.
  const PipeRun run = runOverPipes(poster, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, std::string(kOk) + "\n" + kOk + "\n" + failure("invalid_command") + "\n" +
                            failure("invalid_command") + "\n" + kOk + "\n" + kOk + "\n");
  using T = MouseEventType;
  // The first release request finds nothing held and posts nothing. The last two records come from
  // the end of input: the right button goes up at the poster's pointer, 5, 6, and then Shift is
  // released without a flags value.
  const std::vector<Record> expected = {
      key(16, 56, true, kFlagShift),
      mouse(T::kRightDown, 0, 0, MouseButton::kRight, kFlagShift),
      mouse(T::kRightDragged, 1, 2, MouseButton::kRight, kFlagShift),
      mouse(T::kRightUp, 5, 6, MouseButton::kRight, kFlagShift),
      key(16, 56, false, std::nullopt),
  };
  EXPECT_EQ(poster.records, expected);
}

// The input closes at once, so the clean-up runs with nothing to let go of and no reply is
// written.
TEST(InputLoop, EndOfInputWithNothingHeldPostsNothing) {
  RecordingPoster poster;
  const PipeRun run = runOverPipes(poster, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(poster.records.empty());
}

// The write end of the input stays open during the run, so the loop cannot stop on end of input.
// It has to stop because its reply cannot be written, and must still release the Control key.
TEST(InputLoop, GoneReaderEndsTheLoopAndReleases) {
  RecordingPoster poster;
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);  // nobody reads the replies
  const std::string data = std::string(R"({"type":"key","vk":17})") + "\n";
  // Written before the loop starts and without a thread; one short line fits in the pipe.
  ASSERT_TRUE(writeAll(in[1], data));
  // Without this, writing to a pipe that has no reader would end the whole test process. When it
  // is ignored, the write fails with an error that the loop can see.
  std::signal(SIGPIPE, SIG_IGN);
  CommandLoop loop(poster);
  EXPECT_EQ(runCommandLoop(in[0], out[1], loop), 0);
  EXPECT_TRUE(loop.synth().heldKeys().empty());
  // The press and its release. The test must stop if there are none, because back() needs a
  // record.
  ASSERT_EQ(poster.records.size(), 2u);
  EXPECT_EQ(poster.records.back(), Record(key(17, 59, false, std::nullopt)));
  close(in[0]);
  close(in[1]);
  close(out[1]);
}

}  // namespace
}  // namespace kelto::input
