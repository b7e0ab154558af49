/*
 * Reads the descriptor in chunks and hands out one line at a time, joining lines that span chunks.
 * next() drains the chunk and calls fill() only when it is used up, since fill() overwrites it.
 * End of input or a read error is final.
 */
#include "input/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto::input {
namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {
  buf_.resize(kChunk);
}

bool LineReader::fill() {
  if (done_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    done_ = true;
    return false;
  }
}

std::optional<std::string_view> LineReader::next() {
  line_.clear();
  bool any = false;
  bool cut = false;
  for (;;) {
    if (pos_ == end_ && !fill()) {
      if (!any) return std::nullopt;
      break;
    }
    any = true;
    const char* start = buf_.data() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - start) : end_ - pos_;
    // With maxLine_ 4, a 7-byte line has room 5, so 5 bytes are kept; the extra byte shows the
    // line was too long.
    const std::size_t room = maxLine_ + 1 - line_.size();
    if (take > room) cut = true;
    line_.append(start, take < room ? take : room);
    pos_ += take;
    if (nl != nullptr) {
      ++pos_;
      break;
    }
  }
  // After a cut, a final carriage return comes from mid-line and stays.
  if (!cut && !line_.empty() && line_.back() == '\r') line_.pop_back();
  return std::string_view(line_);
}

}  // namespace kelto::input
