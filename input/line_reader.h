// Reads lines from a file descriptor with a bound on the bytes kept per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kelto::input {

class LineReader {
 public:
  // Lines longer than `maxLine` bytes are cut to maxLine + 1 bytes; the rest is skipped.
  LineReader(int fd, std::size_t maxLine);

  // The next line without its line feed (and without a carriage return just before it). The
  // last line may lack its line feed. Nothing at the end of the input or on a read error. The
  // view is valid until the next call.
  std::optional<std::string_view> next();

 private:
  bool fill();

  int fd_;
  std::size_t maxLine_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  std::string line_;
};

using kelto::writeAll;

}  // namespace kelto::input
