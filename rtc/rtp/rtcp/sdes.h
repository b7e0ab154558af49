// Source description (RFC 3550 section 6.5), PT 202, SC chunks:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    SC   |  PT=SDES=202  |             length            |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                          SSRC/CSRC_1                          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |    type (8)   |   length (8)  |   text (length bytes) ...     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |   ... more items, then a zero type byte and zeros to the word |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                          SSRC/CSRC_2 ...                      |
//
// Only the CNAME item (type 1) is kept; a chunk's other items are stepped over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtp/rtcp/common_header.h"

namespace kelto::rtc {

struct RtcpSdes {
  struct Chunk {
    std::uint32_t ssrc = 0;
    std::string cname;  // empty when the chunk has none
  };
  std::vector<Chunk> chunks;
};

Result<RtcpSdes> parseSdes(const RtcpCommonHeader& header);
// One chunk with one CNAME item, cut to 255 bytes.
void appendSdesCname(std::vector<std::byte>& out, std::uint32_t ssrc, std::string_view cname);

}  // namespace kelto::rtc
