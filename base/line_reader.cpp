/*
 * next() serves lines from buf_ first and goes to the descriptor only when takeLine() finds no
 * complete one. It then checks for the end of input, cancellation and the time limit, waits in
 * poll() on the input and the wake-up descriptor together, and appends one chunk. Bytes after a
 * returned line stay buffered for the next call.
 */
#include "base/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/errno_error.h"

namespace kelto {

LineReader::LineReader(int fd, std::size_t initialBuffer, std::size_t maxLine, LongLines longLines)
    : fd_(fd), maxLine_(maxLine), longLines_(longLines), wake_(WakeFd::create()) {
  buf_.reserve(initialBuffer);
}

std::string LineReader::finishLine(std::string line) {
  // A cut line keeps its last byte even when it is a "\r": the line did not end there.
  if (!std::exchange(cut_, false) && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> LineReader::takeLine() {
  const bool cutting = longLines_ == LongLines::kCut;
  // The extra byte leaves room for a "\r" that finishLine() removes. With maxLine_ 4, "abcd\r\n"
  // has its "\n" at 5, not above keep, and gives "abcd"; "abcdef\n" has it at 6 and is cut to
  // "abcde".
  const std::size_t keep = maxLine_ + 1;  // bytes kept of a cut line
  const auto nl = buf_.find('\n', scanned_);
  if (nl == std::string::npos) {
    if (cutting && buf_.size() > keep) {
      buf_.resize(keep);
      cut_ = true;
    }
    scanned_ = buf_.size();
    return std::nullopt;
  }
  if (cutting && nl > keep) cut_ = true;
  std::string line = buf_.substr(0, cut_ ? keep : nl);
  buf_.erase(0, nl + 1);
  scanned_ = 0;
  return finishLine(std::move(line));
}

Result<std::optional<std::string>> LineReader::next(
    const Context& ctx, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  if (!wake_) return wake_.error();
  // notify() fails only on a descriptor that no longer works, which the poll below reports.
  OnCancel wake(ctx, [this] { [[maybe_unused]] const bool notified = wake_->notify(); });
  for (;;) {
    if (auto line = takeLine()) {
      if (longLines_ == LongLines::kFail && line->size() > maxLine_) {
        return makeError("line too long");
      }
      return line;
    }
    if (longLines_ == LongLines::kFail && buf_.size() > maxLine_) {
      return makeError("line too long");
    }
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string last = std::move(buf_);
      // A moved-from string has an unspecified value, and the next call must find it empty to
      // report the end of input.
      buf_.clear();
      scanned_ = 0;
      return std::optional<std::string>(finishLine(std::move(last)));
    }
    // Checked after takeLine(), so lines already buffered are still returned under a cancelled
    // context.
    if (ctx.cancelled()) return kCanceled;
    int timeoutMs = -1;
    if (limit) {
      // Rounded up: 0.4 ms left becomes 1, where rounding down would give poll() a zero timeout
      // and spin until the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return makeError("timeout");
      timeoutMs = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll", errno);
    }
    if (ready == 0) continue;
    // The wake-up may be left over from an earlier call whose context was cancelled, so it is
    // drained and only the present context decides.
    if (fds[1].revents != 0) {
      if (!wake_->drain()) return errnoError("wake-up", errno);
      if (ctx.cancelled()) return kCanceled;
      continue;
    }
    if (fds[0].revents == 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errnoError("read", errno);
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kelto
