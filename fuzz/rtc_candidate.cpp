// ICE candidates, candidate objects and ICE server URLs from outside: parsing never crashes,
// and a parsed candidate written out parses to the same candidate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/parse/candidate.h"
#include "rtc/parse/ice_server_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = kelto::rtc::parseCandidate(text)) {
    auto again = kelto::rtc::parseCandidate(kelto::rtc::formatCandidate(*c));
    if (!again || !(*again == *c)) std::abort();
  }
  if (auto init = kelto::rtc::parseCandidateInit(text)) {
    (void)kelto::rtc::parseCandidate(init->candidate);
    (void)kelto::rtc::candidateInitJson(*init);
  }
  (void)kelto::rtc::parseIceServerUrl(text);
  return 0;
}
