// RTCP compound packets from a peer: parsing never crashes, every parsed packet converts to
// what the feedback controller reads, and what our writers produce from it parses again, packet
// for packet, with nothing skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "rtc/rtp/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto::rtc;
  std::span bytes(reinterpret_cast<const std::byte*>(data), size);
  std::size_t skipped = 0;
  auto parsed = parseRtcp(bytes, &skipped);
  if (!parsed) return 0;
  if (skipped >= kMaxRtcpPackets) std::abort();
  std::vector<std::byte> again;
  std::size_t written = 0;
  for (const auto& m : *parsed) {
    (void)toFeedback(m);
    const std::size_t before = again.size();
    if (const auto* sr = std::get_if<RtcpSr>(&m); sr && sr->reports.size() < 32)
      appendSr(again, *sr);
    if (const auto* rr = std::get_if<RtcpRr>(&m); rr && rr->reports.size() < 32)
      appendRr(again, *rr);
    if (const auto* bye = std::get_if<RtcpBye>(&m)) appendBye(again, *bye);
    if (const auto* nack = std::get_if<RtcpNack>(&m)) appendNack(again, *nack);
    if (const auto* pli = std::get_if<RtcpPliPacket>(&m)) appendPli(again, *pli);
    if (const auto* fir = std::get_if<RtcpFirPacket>(&m)) appendFir(again, *fir);
    if (const auto* remb = std::get_if<RtcpRembPacket>(&m)) appendRemb(again, *remb);
    if (const auto* tcc = std::get_if<RtcpTransportCc>(&m)) appendTransportCc(again, *tcc);
    if (again.size() != before) ++written;
  }
  if (written == 0) return 0;
  std::size_t skippedAgain = 0;
  auto reparsed = parseRtcp(again, &skippedAgain);
  if (!reparsed || skippedAgain != 0 || reparsed->size() != written) std::abort();
  return 0;
}
