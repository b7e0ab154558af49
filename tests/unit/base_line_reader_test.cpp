// Line reading from a descriptor (base/line_reader.h): both ways of treating a line over the
// limit, carriage returns, the last line without a line feed, cancellation and time limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/line_reader.h"
#include "base/pipe.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// What a reader returns for `data` written to a pipe by another thread, line by line until the
// end of the input; an error is the last entry, as "error: <message>".
std::vector<std::string> readAll(const std::string& data, std::size_t maxLine,
                                 LongLines longLines) {
  auto pipe = makePipe();
  EXPECT_TRUE(pipe.ok());
  if (!pipe.ok()) return {"error: " + pipe.error().message};
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(pipe->write.get(), data));
    pipe->write.reset();
  });
  LineReader reader(pipe->read.get(), 16, maxLine, longLines);
  const Context ctx = Context::root();
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next(ctx);
    if (!line) {
      out.push_back("error: " + line.error().message);
      break;
    }
    if (!*line) break;
    out.push_back(std::move(**line));
  }
  // After an error the rest is read, so that the writer ends.
  char rest[4096];
  while (::read(pipe->read.get(), rest, sizeof rest) > 0) {
  }
  writer.join();
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsLinesAndDropsTheCarriageReturnBeforeALineFeed) {
  for (const LongLines mode : {LongLines::kFail, LongLines::kCut}) {
    EXPECT_EQ(readAll("one\r\ntwo\n\n\r\nlast\r", 100, mode),
              Lines({"one", "two", "", "", "last"}));
    EXPECT_EQ(readAll("", 100, mode), Lines());
    EXPECT_EQ(readAll("a\rb\n", 100, mode), Lines({"a\rb"}));
  }
}

TEST(LineReader, FailsOnALineOverTheLimit) {
  EXPECT_EQ(readAll("abcd\nabcd\r\nabcde\n", 4, LongLines::kFail),
            Lines({"abcd", "abcd", "error: line too long"}));
  // Also before its line feed arrives, and for a last line without one.
  EXPECT_EQ(readAll("ok\n" + std::string(300000, 'x') + "\nnext\n", 4, LongLines::kFail),
            Lines({"ok", "error: line too long"}));
  EXPECT_EQ(readAll("ok\nabcdef", 4, LongLines::kFail), Lines({"ok", "error: line too long"}));
}

TEST(LineReader, CutsALineOverTheLimitOneBytePastItAndGoesOn) {
  EXPECT_EQ(readAll("abcd\nabcde\nabcdef\nafter\n", 4, LongLines::kCut),
            Lines({"abcd", "abcde", "abcde", "after"}));
  // A line longer than many reads: its first bytes only, and the lines after it whole.
  const std::string big = "0123456789" + std::string(300000, 'x');
  EXPECT_EQ(readAll("first\n" + big + "\nsecond\r\n" + big + "\nthird", 9, LongLines::kCut),
            Lines({"first", "0123456789", "second", "0123456789", "third"}));
  // A last line without a line feed is cut the same way.
  EXPECT_EQ(readAll("ok\n" + big, 9, LongLines::kCut), Lines({"ok", "0123456789"}));
}

TEST(LineReader, CutLinesKeepACarriageReturnThatFitsOnlyWhenCut) {
  // A line at the limit still fits with the carriage return before its line feed.
  EXPECT_EQ(readAll("abcd\r\n", 4, LongLines::kCut), Lines({"abcd"}));
  // A cut line did not end where it was cut: a carriage return there stays.
  EXPECT_EQ(readAll("abcd\r\r\nabcde\r\nabcd\rx\n", 4, LongLines::kCut),
            Lines({"abcd\r", "abcde", "abcd\r"}));
  EXPECT_EQ(readAll("abcd\r\r", 4, LongLines::kCut), Lines({"abcd\r"}));
  EXPECT_EQ(readAll("abcd\r", 4, LongLines::kCut), Lines({"abcd"}));
}

TEST(LineReader, CancellationEndsABlockedRead) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().message;
  LineReader reader(pipe->read.get(), 16, 100);
  const Context ctx = Context::root();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto line = reader.next(ctx);
  canceller.join();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message, kCanceled.message);
}

TEST(LineReader, TimeLimitKeepsWhatWasRead) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().message;
  LineReader reader(pipe->read.get(), 16, 100, LongLines::kCut);
  const Context ctx = Context::root();
  ASSERT_TRUE(writeAll(pipe->write.get(), "par"));
  auto first = reader.next(ctx, 20ms);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "timeout");
  ASSERT_TRUE(writeAll(pipe->write.get(), "tial\n"));
  auto second = reader.next(ctx, 1000ms);
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(**second, "partial");
}

}  // namespace
}  // namespace kelto
