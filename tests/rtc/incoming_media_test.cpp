// The peer's RTCP into the chain: a compound the header parser cannot frame is dropped and
// counted; a malformed packet within a framed one is left out, counted apart, and the rest
// reach the reader.
#include "rtc/media/incoming_media.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rtc/rtp/rtcp.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;

namespace {

class CountingReader final : public RtcpReader {
 public:
  void read(std::span<const std::byte>, std::span<const RtcpMessage> packets) override {
    batches.emplace_back(packets.begin(), packets.end());
  }
  std::vector<std::vector<RtcpMessage>> batches;
};

}  // namespace

TEST(IncomingMedia, MalformedRtcpIsCountedAndTheRestReachesTheReader) {
  Interceptor chain;
  auto reader = std::make_shared<CountingReader>();
  IncomingMedia incoming(chain, reader, nullptr);

  std::vector<std::byte> compound;
  appendPli(compound, RtcpPliPacket{1, 2});
  for (int b : {0x80, 200, 0, 1, 0, 0, 0, 1})  // a sender report without its sender info
    compound.push_back(std::byte(b));
  incoming.receive(compound, true);
  ASSERT_EQ(reader->batches.size(), 1u);
  ASSERT_EQ(reader->batches[0].size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RtcpPliPacket>(reader->batches[0][0]));
  EXPECT_EQ(incoming.skippedRtcp(), 1u);
  EXPECT_EQ(incoming.dropped(), 0u);

  // The length of the second packet runs past the datagram: nothing can be trusted.
  compound[12 + 3] = std::byte{7};  // the second header's length: 8 words
  incoming.receive(compound, true);
  EXPECT_EQ(reader->batches.size(), 1u);
  EXPECT_EQ(incoming.dropped(), 1u);
  EXPECT_EQ(incoming.skippedRtcp(), 1u);
}
