// H.264 Annex B access-unit reader: cuts the encoder's byte stream (NAL units separated by
// start codes) into access units, each returned as one buffer with four-byte start codes.
// Access unit delimiters cut the stream; without them a parameter set, SEI or a slice whose
// first macroblock is 0 starts the next access unit once a slice has been collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "media/annexb.h"
#include "video/byte_io.h"

namespace kelto::video {

inline constexpr std::size_t kAnnexBReadBuffer = 262144;
inline constexpr std::size_t kAnnexBReadChunk = 65536;
// Bounds on what one NAL unit and one access unit may hold before the stream is declared
// broken; an encoder of a 1080p screen stays far below both.
inline constexpr std::size_t kAnnexBMaxNAL = 16u << 20;
inline constexpr std::size_t kAnnexBMaxAccessUnit = 32u << 20;

namespace annexb {

// Decodes first_mb_in_slice (ue(v)) of a type 1 or 5 slice NAL unit (header byte included),
// honouring emulation prevention bytes; none when the header cannot be decoded.
std::optional<std::uint32_t> firstMacroblockInSlice(std::span<const std::uint8_t> nal);

}  // namespace annexb

class AnnexBAccessUnitReader {
 public:
  // `source` (may be null: every call then ends the stream) must outlive the reader.
  explicit AnnexBAccessUnitReader(ByteReader* source);

  // The next access unit in Annex B form with four-byte start codes. Errors: kEOF when the
  // stream is over (the last access unit is returned first, without error); the source's read
  // error (the access unit being collected is dropped); "annexb: no start code within 16 MiB"
  // or "annexb: access unit larger than 32 MiB" for a stream that cannot be a sane encoder's.
  Result<media::ByteBuffer> NextAccessUnit();

 private:
  struct Nal {
    std::uint64_t pos;  // stream position of the header byte
    std::size_t len;
  };

  Result<Nal> nextNAL();
  Status fill();
  std::span<const std::uint8_t> bytes(const Nal& n) const {
    return {buf_.get() + (n.pos - base_), n.len};
  }
  media::ByteBuffer buildAnnexB();

  ByteReader* source_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = kAnnexBReadBuffer;
  std::uint64_t base_ = 0;  // stream position of buf_[0]
  std::size_t begin_ = 0;   // first byte not consumed
  std::size_t end_ = 0;     // end of the bytes received
  bool eof_ = false;
  std::optional<Nal> pending_;
  std::vector<Nal> list_;
};

std::unique_ptr<AnnexBAccessUnitReader> NewAnnexBAccessUnitReader(ByteReader* source);

}  // namespace kelto::video
