// RTCP compound packets from a peer: parsing never crashes, every parsed packet converts to
// what the feedback controller reads, and what our writers produce from it parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto::rtc;
  std::span bytes(reinterpret_cast<const std::byte*>(data), size);
  auto parsed = parseRtcp(bytes);
  if (!parsed) return 0;
  std::vector<std::byte> again;
  for (const auto& m : *parsed) {
    (void)toFeedback(m);
    if (const auto* sr = std::get_if<RtcpSr>(&m); sr && sr->reports.size() < 32)
      appendSr(again, *sr);
    if (const auto* rr = std::get_if<RtcpRr>(&m); rr && rr->reports.size() < 32)
      appendRr(again, *rr);
    if (const auto* nack = std::get_if<RtcpNack>(&m)) appendNack(again, *nack);
    if (const auto* pli = std::get_if<RtcpPliPacket>(&m)) appendPli(again, *pli);
  }
  if (!again.empty() && !parseRtcp(again)) std::abort();
  return 0;
}
