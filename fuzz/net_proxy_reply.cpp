// A proxy's reply to our CONNECT request, as the tunnel reads it off the socket: the whole
// reply at once, then the same bytes one at a time and in 13-byte reads. The reader never
// crashes or grows without bound, a decided reader stays decided, and whether the tunnel opens
// does not depend on how the bytes arrive: when a reading in pieces decides after k bytes,
// reading those k bytes at once opens the tunnel exactly when it does. (A malformed reply may
// be refused sooner read whole: in pieces the parser waits for the end of the header first.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "net/proxy.h"

namespace {

using kelto::Status;
using kelto::net::ConnectReplyReader;

struct Reading {
  std::optional<Status> outcome;
  std::size_t used = 0;  // the bytes read when the outcome came
};

bool opens(const std::optional<Status>& s) {
  return s && s->ok();
}

Reading read(std::string_view reply, std::size_t piece) {
  ConnectReplyReader reader;
  Reading r;
  while (r.used < reply.size()) {
    const std::string_view next = reply.substr(r.used, piece);
    r.used += next.size();
    if ((r.outcome = reader.feed(next))) break;
  }
  if (!r.outcome && reply.empty()) r.outcome = reader.feed({});
  if (r.outcome && opens(reader.feed("more")) != opens(r.outcome)) {
    std::fprintf(stderr, "net_proxy_reply: a decided reader changed its mind\n");
    std::abort();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view reply = kelto::fuzz::asText(data, size);
  const Reading whole = read(reply, std::max<std::size_t>(reply.size(), 1));
  for (std::size_t piece : {std::size_t{1}, std::size_t{13}}) {
    const Reading pieces = read(reply, piece);
    if (pieces.outcome) {
      const Reading at = read(reply.substr(0, pieces.used), std::max<std::size_t>(pieces.used, 1));
      if (!at.outcome || opens(at.outcome) != opens(pieces.outcome)) {
        std::fprintf(stderr, "net_proxy_reply: read in %zu-byte pieces the reply means otherwise\n",
                     piece);
        std::abort();
      }
    } else if (opens(whole.outcome)) {
      std::fprintf(stderr, "net_proxy_reply: read in %zu-byte pieces the reply never opens\n",
                   piece);
      std::abort();
    }
  }
  return 0;
}
