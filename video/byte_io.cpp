/*
 * Moves bytes from a descriptor, a memory range, a replayed prefix or a buffered source into the
 * caller's span; a read may return fewer bytes than asked for. readFull() repeats such reads until
 * the span is full. PrefixReader and BufferedReader hold their source by reference, so the source
 * must outlive them.
 */
#include "video/byte_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_error.h"

namespace kelto::video {

Status readFull(ByteReader& r, std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    auto n = r.read(dst.subspan(got));
    if (!n.ok()) {
      if (isEOF(n.error())) return got == 0 ? kEOF : kUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

Result<std::size_t> FdReader::read(std::span<std::uint8_t> dst) {
  // Without this check, the 0 that ::read gives for an empty span would be taken for the end of
  // the stream.
  if (dst.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return kEOF;
    if (errno == EINTR) continue;
    return errnoError("read", errno);
  }
}

Result<std::size_t> MemoryReader::read(std::span<std::uint8_t> dst) {
  if (dst.empty()) return std::size_t{0};
  if (pos_ >= data_.size()) return kEOF;
  const std::size_t n = std::min({dst.size(), data_.size() - pos_, chunk_});
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> PrefixReader::read(std::span<std::uint8_t> dst) {
  if (pos_ < prefix_.size()) {
    const std::size_t n = std::min(dst.size(), prefix_.size() - pos_);
    std::memcpy(dst.data(), prefix_.data() + pos_, n);
    pos_ += n;
    // A used-up prefix is freed at once; with its size and pos_ both zero, later reads go to the
    // source.
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      pos_ = 0;
    }
    return n;
  }
  return source_.read(dst);
}

BufferedReader::BufferedReader(ByteReader& source, std::size_t capacity)
    : source_(source),
      capacity_(std::max<std::size_t>(capacity, 16)),
      buf_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> dst) {
  if (dst.empty()) return std::size_t{0};
  if (begin_ == end_) {
    // Nothing buffered: a read at least as large as what is buffered goes around the buffer.
    if (dst.size() >= capacity_ / 4) return source_.read(dst);
    // With a capacity of 64, reads below 16 bytes get here. One source read may fill only part of
    // the buffer.
    auto n = source_.read({buf_.get(), capacity_});
    if (!n.ok()) return n.error();
    begin_ = 0;
    end_ = *n;
  }
  const std::size_t n = std::min(dst.size(), end_ - begin_);
  std::memcpy(dst.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace kelto::video
