#include "video/ivf.h"

#include <cstring>

namespace kelto::video {

Result<std::unique_ptr<IVFReader>> NewIVFReader(ByteReader& source) {
  auto reader = std::make_unique<IVFReader>(IVFReader::Key{});
  auto* buffered = dynamic_cast<BufferedReader*>(&source);
  if (buffered != nullptr && buffered->capacity() >= kIVFReadBuffer) {
    reader->r_ = buffered;
  } else {
    reader->owned_ = std::make_unique<BufferedReader>(source, kIVFReadBuffer);
    reader->r_ = reader->owned_.get();
  }

  std::array<std::uint8_t, kIVFFileHeaderSize> h{};
  if (auto s = readFull(*reader->r_, h); !s.ok()) return s.error();
  if (std::memcmp(h.data(), "DKIF", 4) != 0) return makeError("ivf: invalid signature");
  if (le16(&h[4]) != 0) return makeError("ivf: unsupported version");
  if (le16(&h[6]) != kIVFFileHeaderSize) return makeError("ivf: invalid header size");
  std::memcpy(reader->fourCC_.data(), &h[8], 4);
  reader->width_ = le16(&h[12]);
  reader->height_ = le16(&h[14]);
  reader->timebaseD_ = le32(&h[16]);
  reader->timebaseN_ = le32(&h[20]);
  reader->frameCount_ = le32(&h[24]);
  return reader;
}

Status IVFReader::NextFrame(IVFFrame& frame) {
  frame.data = media::ByteBuffer();
  std::array<std::uint8_t, kIVFFrameHeaderSize> h{};
  if (auto s = readFull(*r_, h); !s.ok()) return s;
  const std::uint32_t size = le32(&h[0]);
  frame.timestamp = le64(&h[4]);
  if (size == 0) return makeError("ivf: empty frame");
  if (size > kIVFMaxFrameSize) return makeError("ivf: frame too large");
  media::ByteBuffer data(size);
  if (auto s = readFull(*r_, data.span()); !s.ok()) {
    // The header was complete, so the end of the source here is always a cut frame.
    return isEOF(s.error()) ? kUnexpectedEOF : s;
  }
  frame.data = std::move(data);
  return {};
}

}  // namespace kelto::video
