// H.264 Annex B streams from the encoder's pipe: any bytes, cut into reads of any size, give
// the same access units, each starting with a four-byte start code, and the reader never
// crashes, hangs or allocates without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "video/byte_io.h"
#include "video/h264_annexb.h"

namespace {

struct Parsed {
  std::string error;
  std::vector<std::vector<std::uint8_t>> units;
  bool operator==(const Parsed&) const = default;
};

Parsed readAll(std::span<const std::uint8_t> bytes, std::size_t chunk) {
  Parsed p;
  kelto::video::MemoryReader source(bytes, chunk);
  auto reader = kelto::video::NewAnnexBAccessUnitReader(&source);
  // Every call yields a unit or ends the stream; a unit holds at least one byte of the input,
  // so the count is bounded by the input's size.
  for (std::size_t i = 0; i <= bytes.size() + 1; ++i) {
    auto unit = reader->NextAccessUnit();
    if (!unit) {
      p.error = unit.error().message;
      return p;
    }
    const auto span = unit->span();
    if (span.size() < 5 || kelto::media::annexb::startCodeLen(span) != 4) std::abort();
    p.units.emplace_back(span.begin(), span.end());
  }
  std::abort();  // more units than input bytes: the reader loops
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Parsed whole = readAll(bytes, SIZE_MAX);
  const Parsed pieces = readAll(bytes, 5);
  if (!(whole == pieces)) std::abort();
  for (std::size_t from = 0; from <= size; from += 1 + size / 8)
    (void)kelto::media::annexb::findStartCode(bytes, from);
  if (size > 0) (void)kelto::video::annexb::firstMacroblockInSlice(bytes.subspan(1));
  return 0;
}
