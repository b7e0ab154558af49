// Command lines from the UI shell on the core's standard input: any bytes are cut into lines,
// decoded and carried out as the core's command reader does, and every command with an id gets
// one JSON answer; nothing crashes, blocks or grows without bound.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/line_reader.h"
#include "core/dispatcher.h"
#include "core/host.h"
#include "core/ipc.h"

namespace {

// Stands in for the UI shell's end of the output: a line that is not a JSON object aborts the run,
// and only those of type "resp" are counted, so events do not disturb the tally.
class CountingSink final : public kelto::core::LineSink {
 public:
  bool writeLine(std::string_view line) override {
    auto doc = kelto::json::parse(line);
    if (!doc || !doc->is_object()) std::abort();
    if (doc->value("type", "") == "resp") ++answers;
    return true;
  }
  std::size_t answers = 0;
};

class FakeAgent final : public kelto::core::deviceAgentApi {
 public:
  void SetCode(const std::string&) override {}
  kelto::Status SetAuthMode(const kelto::Context&, const std::string& mode) override {
    // One mode is refused so that inputs can reach both the failure and the success of a mode
    // change.
    if (mode == "auto") return kelto::makeError("save_failed");
    return {};
  }
};

std::vector<kelto::core::nativeMonitor> monitors() {
  kelto::core::nativeMonitor m;
  m.ID = "1";
  m.Name = "Monitor 1";
  m.W = 1920;
  m.H = 1080;
  m.Primary = true;
  return {m};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  CountingSink sink;
  kelto::core::desktopHost host(kelto::Context::root(), sink);
  // The host is rebuilt for each input and put in the middle of a session, with approval 1 pending
  // and media connected and approved, so that commands depending on such state have something to
  // act on.
  host.state().setActive(true);
  host.state().update([](kelto::core::ipcSnapshot& s) {
    s.approvalPending = true;
    s.approvalID = 1;
    s.approval = R"({"code":"123456"})";
  });
  host.setCurrentAgent(std::make_shared<FakeAgent>());
  // Only index 0 is accepted, matching the single entry of monitors().
  host.capture().install(monitors(), [](std::int64_t i) -> kelto::Status {
    if (i != 0) return kelto::makeError("no such monitor");
    return {};
  });
  host.media().configure("123456", {});
  host.media().connected(true);
  host.media().approve();

  // A memory file holds the whole input before reading starts; a pipe could block once full, as
  // this same thread reads it later.
  const int fd = ::memfd_create("commands", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  // The write left the offset at the end, where the reader would find nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();

  std::size_t expected = 0;
  kelto::LineReader reader(fd, 4096, 4 * 1024 * 1024);
  for (;;) {
    auto line = reader.next(host.context());
    if (!line || !*line) break;
    auto cmd = kelto::core::decodeIpcCmd(**line);
    if (!cmd || (cmd->Type != "cmd" && cmd->Type != "req")) continue;
    const kelto::core::ipcResp resp = kelto::core::execute(host, *cmd);
    // A command with id 0 is carried out but gets no answer: valid commands with ids 7, 0 and 8
    // make expected 2.
    if (cmd->ID != 0) {
      host.ui().write(kelto::core::encodeIpcResp(resp));
      ++expected;
    }
    // Queues the session would drain.
    while (host.queues().takeOutgoing()) {
    }
    while (host.queues().takeApproval()) {
    }
    while (host.queues().takeDisconnect()) {
    }
  }
  ::close(fd);
  // Catches a surplus answer as well as a lost one.
  if (sink.answers != expected) std::abort();
  return 0;
}
