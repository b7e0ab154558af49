// Reads "\n"-terminated lines from a file descriptor (a trailing "\r" is removed), with a
// limit on the line length: a longer line is an error, or is cut and reading goes on. A blocked
// read ends when the given context is cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/pipe.h"
#include "base/result.h"

namespace kelto {

// What becomes of a line longer than the limit.
enum class LongLines {
  kFail,  // next() fails with "line too long"
  // next() returns the line's first maxLine + 1 bytes (so the caller can tell it was too long,
  // and a "\r" there is kept); the rest of it, up to its "\n", is read and dropped.
  kCut,
};

class LineReader {
 public:
  // `fd` is borrowed, not owned.
  LineReader(int fd, std::size_t initialBuffer, std::size_t maxLine,
             LongLines longLines = LongLines::kFail);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; none at the end of input (a last line without "\n" is still returned).
  // Errors: "line too long" (LongLines::kFail), a read error, kCanceled, or the error of creating
  // the descriptor that wakes a blocked read on cancellation. With `limit`, waiting longer than
  // that for the rest of the line fails with "timeout" (what was read so far is kept).
  Result<std::optional<std::string>> next(
      const Context& ctx, std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  std::optional<std::string> takeLine();
  std::string finishLine(std::string line);

  int fd_;
  std::size_t maxLine_;
  LongLines longLines_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
  bool cut_ = false;         // kCut: buf_ starts with the kept part of a line being dropped
  bool eof_ = false;
  Result<WakeFd> wake_;  // notified when the context is cancelled
};

}  // namespace kelto
