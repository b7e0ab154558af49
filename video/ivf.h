// IVF container reader: the VP8 encoder's output is a 32-byte file header followed by frames,
// each a 12-byte frame header (size, timestamp; little-endian) and the frame's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "video/byte_io.h"

namespace kelto::video {

inline constexpr std::size_t kIVFFileHeaderSize = 32;
inline constexpr std::size_t kIVFFrameHeaderSize = 12;
inline constexpr std::size_t kIVFReadBuffer = 262144;
// No VP8 frame of a screen we encode comes near this; a larger announced size means a broken
// stream, and is refused before its buffer would be allocated.
inline constexpr std::uint32_t kIVFMaxFrameSize = 16777216;

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

struct IVFFrame {
  std::uint64_t timestamp = 0;  // in time-base units
  media::ByteBuffer data;       // owned by the caller
};

class IVFReader {
 public:
  IVFReader(const IVFReader&) = delete;
  IVFReader& operator=(const IVFReader&) = delete;

  // Reads and checks the file header: "ivf: invalid signature", "ivf: unsupported version",
  // "ivf: invalid header size", or the read's own error (kEOF with no byte at all,
  // kUnexpectedEOF for a partial header). `source` must outlive the reader. A BufferedReader
  // with at least 256 KiB of buffer is used as it is; any other source gets one.
  friend Result<std::unique_ptr<IVFReader>> NewIVFReader(ByteReader& source);

  // The next frame. Errors: kEOF when the stream ended cleanly between frames, kUnexpectedEOF
  // when it was cut inside a header or a frame, "ivf: empty frame" for a zero size (the
  // timestamp is still set), "ivf: frame too large" above 16 MiB, or the source's error. After
  // an error the position in the stream is undefined and the caller stops reading.
  Status NextFrame(IVFFrame& frame);

  std::uint32_t timebaseN() const { return timebaseN_; }
  std::uint32_t timebaseD() const { return timebaseD_; }
  const std::array<std::uint8_t, 4>& fourCC() const { return fourCC_; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  std::uint32_t frameCount() const { return frameCount_; }
  // Whether the source was used without a buffer of our own.
  bool usesSourceDirectly() const { return owned_ == nullptr; }

 private:
  struct Key {};

 public:
  // Made only by NewIVFReader.
  explicit IVFReader(Key) {}

 private:
  std::unique_ptr<BufferedReader> owned_;
  ByteReader* r_ = nullptr;
  std::uint32_t timebaseN_ = 0;
  std::uint32_t timebaseD_ = 0;
  std::array<std::uint8_t, 4> fourCC_{};
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::uint32_t frameCount_ = 0;
};

Result<std::unique_ptr<IVFReader>> NewIVFReader(ByteReader& source);

}  // namespace kelto::video
