// RTP packets from a peer: the packet parser and both depacketizers never crash, and a parsed
// header marshals back to the size it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtp/rtp_packet.h"
#include "rtc/rtp/rtp_packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto::rtc;
  std::span bytes(reinterpret_cast<const std::byte*>(data), size);
  auto parsed = parseRtp(bytes);
  if (parsed) {
    auto packet = marshalRtp(parsed->header, {{}, parsed->payload});
    if (packet.size() != parsed->header.marshalSize() + parsed->payload.size()) std::abort();
    if (!parseRtp(packet)) std::abort();
  }
  // The payload of every packet, whole and split in two, through both depacketizers.
  Vp8Depacketizer vp8;
  H264Depacketizer h264;
  std::size_t half = size / 2;
  for (auto part : {bytes, bytes.first(half), bytes.subspan(half)}) {
    (void)vp8.push(part);
    (void)h264.push(part);
  }
  (void)vp8.take();
  (void)h264.take();
  // Annex B splitting of arbitrary bytes, then packetizing them.
  H264Packetizer p;
  (void)p.packetize(bytes, 64, [](const RtpPayload& payload, bool) -> kelto::Status {
    if (payload.size() > 64) std::abort();
    return {};
  });
  return 0;
}
