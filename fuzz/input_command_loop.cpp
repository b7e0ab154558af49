// Request lines to kelto-input: any input is answered with one JSON reply per line, posts a
// bounded number of events, and leaves no key or button held once the input ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_input.h"
#include "input/command_loop.h"
#include "input/recording_poster.h"

namespace {

int memfd(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

std::string readBack(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  kelto::input::RecordingPoster poster;
  poster.isTrusted = size == 0 || data[0] != '!';
  poster.displays = {{"1", 0, "", 0, 0, 1920, 1080, true},
                     {"2", 0, "", -1280, 0, 1280, 1024, false}};
  kelto::input::CommandLoop loop(poster);

  const int in = memfd("requests");
  const int out = memfd("replies");
  if (size > 0 && ::write(in, data, size) != static_cast<ssize_t>(size)) std::abort();
  if (::lseek(in, 0, SEEK_SET) != 0) std::abort();
  if (kelto::input::runCommandLoop(in, out, loop) != 0) std::abort();
  const std::string replies = readBack(out);
  ::close(in);
  ::close(out);

  if (!loop.synth().heldButtons().empty() || !loop.synth().heldKeys().empty()) std::abort();
  // One reply per line: a JSON object with "ok", "data" and "error".
  std::size_t count = 0;
  for (auto line : kelto::fuzz::lines(replies)) {
    auto doc = kelto::json::parse(line);
    if (!doc || !doc->is_object() || !doc->contains("ok") || !doc->contains("error")) std::abort();
    ++count;
  }
  if (count > size) std::abort();
  return 0;
}
