// Byte streams of the video pipeline: an owned frame buffer, a reader interface that tells a
// clean end of stream from a cut one, and the readers built on it (file descriptor, memory,
// buffered, prefix-then-source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "media/byte_buffer.h"

namespace kelto::video {

// The source ended between two records.
inline const Error kEOF{"EOF"};
// The source ended inside a record.
inline const Error kUnexpectedEOF{"unexpected EOF"};

inline bool isEOF(const Error& e) {
  return e == kEOF;
}

// A source of bytes. read() fills at most dst.size() bytes and returns how many (at least one
// when dst is not empty), or kEOF once the source has ended, or another error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> dst) = 0;
};

// Reads exactly dst.size() bytes: kEOF when the source ended before the first byte,
// kUnexpectedEOF when it ended after some, any other error unchanged.
Status readFull(ByteReader& r, std::span<std::uint8_t> dst);

// Reads from a file descriptor it does not own (a pipe end), retrying on interruption.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override;

 private:
  int fd_;
};

// Reads a byte range held in memory (not owned), at most `chunk` bytes per read.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> data, std::size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override;
  void rewind() { pos_ = 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Yields an owned prefix, then continues with the source.
class PrefixReader final : public ByteReader {
 public:
  PrefixReader(std::vector<std::uint8_t> prefix, ByteReader& source)
      : prefix_(std::move(prefix)), source_(source) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override;

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
  ByteReader& source_;
};

// A read buffer in front of a source. Reads smaller than what is buffered are served from the
// buffer; the part of a large read that the buffer does not hold goes straight from the source
// into the destination, so a frame is copied only once on its way to its own buffer.
class BufferedReader final : public ByteReader {
 public:
  BufferedReader(ByteReader& source, std::size_t capacity);
  Result<std::size_t> read(std::span<std::uint8_t> dst) override;
  std::size_t capacity() const { return capacity_; }

 private:
  ByteReader& source_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kelto::video
