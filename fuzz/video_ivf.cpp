// IVF streams from the encoder's pipe: any bytes, cut into reads of any size, give the same
// header and frames or the same error, and never crash or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "video/byte_io.h"
#include "video/ivf.h"

namespace {

struct Parsed {
  std::string error;
  std::uint32_t header[6] = {};
  std::vector<std::uint64_t> stamps;
  std::vector<std::vector<std::uint8_t>> frames;
  bool operator==(const Parsed& o) const {
    return error == o.error && std::memcmp(header, o.header, sizeof header) == 0 &&
           stamps == o.stamps && frames == o.frames;
  }
};

Parsed readAll(std::span<const std::uint8_t> bytes, std::size_t chunk) {
  Parsed p;
  kelto::video::MemoryReader source(bytes, chunk);
  auto reader = kelto::video::NewIVFReader(source);
  if (!reader) {
    p.error = reader.error().message;
    return p;
  }
  auto& r = **reader;
  p.header[0] = r.width();
  p.header[1] = r.height();
  p.header[2] = r.timebaseN();
  p.header[3] = r.timebaseD();
  p.header[4] = r.frameCount();
  std::memcpy(&p.header[5], r.fourCC().data(), 4);
  for (;;) {
    kelto::video::IVFFrame frame;
    auto s = r.NextFrame(frame);
    if (!s.ok()) {
      p.error = s.error().message;
      break;
    }
    if (frame.data.empty()) std::abort();
    p.stamps.push_back(frame.timestamp);
    p.frames.emplace_back(frame.data.data(), frame.data.data() + frame.data.size());
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Parsed whole = readAll(bytes, SIZE_MAX);
  const Parsed pieces = readAll(bytes, 7);
  if (!(whole == pieces)) std::abort();
  return 0;
}
