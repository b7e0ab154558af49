// The Annex B start-code scan: where the encoder's H.264 byte stream and the RTP packetizer
// find the NAL units of an access unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto::media::annexb {

// Index of the first start code (00 00 01, or 00 00 00 01 reported at its first zero) in
// data, looking only at positions from `from` on; -1 when none. Three zero bytes at the very
// end are not yet a start code.
std::ptrdiff_t findStartCode(std::span<const std::uint8_t> data, std::size_t from = 0);

// 3 or 4 for a start code at the front of data, else 0.
int startCodeLen(std::span<const std::uint8_t> data);

}  // namespace kelto::media::annexb
