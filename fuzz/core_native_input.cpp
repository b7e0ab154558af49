// Reply lines from kelto-input: the core reads each reply of the helper through its real
// request path and decodes monitor lists from it. The helper here is `cat`, so every request
// line comes back as the reply to itself. No reply crashes the core, and a helper that answers
// garbage is still used (or started again) for the next request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/native_input.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelto::core::nativeHelper* helper = [] {
    kelto::core::nativeHelperOptions options;
    options.path = "cat";
    static kelto::core::nativeHelper h(options);
    return &h;
  }();
  if (size > 60000) return 0;  // the pipes to `cat` hold less than two such lines
  for (auto line : kelto::fuzz::lines(kelto::fuzz::asText(data, size))) {
    const auto reply = helper->nativeRequest(line);
    if (kelto::core::monitorsFromReply(reply).empty()) std::abort();
  }
  // The helper still answers a well-formed request.
  auto ok = helper->nativeRequest(R"({"ok":true,"data":[],"error":""})");
  if (!ok || *ok != "[]") std::abort();
  return 0;
}
