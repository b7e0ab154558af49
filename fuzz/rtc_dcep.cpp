// DCEP messages from a peer: parsing never crashes, and what parses encodes back to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/parse/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span bytes(reinterpret_cast<const std::byte*>(data), size);
  auto msg = kelto::rtc::dcep::parse(bytes);
  if (!msg) return 0;
  if (const auto* open = std::get_if<kelto::rtc::dcep::Open>(&*msg)) {
    auto again = kelto::rtc::dcep::encodeOpen(*open);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  }
  return 0;
}
