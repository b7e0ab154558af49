// The real kelto-desk-core against a fake management panel on loopback: it registers under the
// brand token, keeps its credential, follows the panel's automatic approval and never prints the
// device key.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "core/brand.h"
#include "fake_panel.h"
#include "test_env.h"
#include "tests/support/this_machine.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;
using test::FakePanel;
using test::TempDir;

// Standard output of a child, line by line.
class LineSource {
 public:
  // The descriptor is borrowed and not closed here, so its owner has to keep it open for as long
  // as next() is in use.
  explicit LineSource(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so output that trickles in does not extend the wait: each poll
    // gets only the time that remains.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered text is served before the clock or the pipe is looked at, because one read can
      // bring several lines: "a\nb\n" gives "a" now and "b" on the next call without polling.
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A remainder under 1 ms is truncated to 0 and counts as expired. A negative timeout must
      // not reach poll, which would then wait without limit.
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // End of output, a read error and a timeout all give nullopt. Text after the last newline
      // stays in buf_ and does not appear in all().
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Holds the lines next() has already returned, so output must be read to its end before this is
  // searched.
  const std::vector<std::string>& all() const { return all_; }

 private:
  int fd_;
  std::string buf_;
  std::vector<std::string> all_;
};

// A line that is not a JSON object becomes an empty one, so the loops below can ask for a member
// with a default and skip it.
json::Doc docOf(const std::string& line) {
  auto d = json::parse(line);
  return d && d->is_object() ? *d : json::Doc::object();
}

TEST(AgentProcess, RegistersKeepsItsCredentialAndFollowsThePanel) {
  TempDir dir;
  FakePanel panel;
  panel.setReply("/api/devices/register", {200, R"({"device":{"id":77,"key":"key-77-secret"}})"});
  panel.setReply("/api/devices/heartbeat",
                 {200, R"({"ok":true,"config":{"saved":true,"auto_approve":true,)"
                       R"("auth_mode":"auto","needs_auth_choice":false}})"});
  panel.setReply("/api/devices/config",
                 {200, R"({"ok":true,"config":{"saved":true,"auto_approve":false,)"
                       R"("auth_mode":"prompt"}})"});

  const Context ctx = Context::root();
  ProcessOptions o;
  o.program = KELTO_DESK_CORE_PATH;
  o.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",
      "HOME=" + dir.str("home"),
      "XDG_CONFIG_HOME=" + dir.str("config"),
      "TARVO_SERVER_HTTP=http://127.0.0.1:9",
      "TARVO_PANEL_ORIGIN=" + panel.origin(),
      "TARVO_BRAND_TOKEN=Brand_Token-7",
      "TARVO_TEST_TIME_SCALE=10",
  };
  o.in = ProcessOptions::Stdin::Pipe;
  o.out = ProcessOptions::Stdout::Pipe;
  auto proc = Process::start(ctx, std::move(o));
  ASSERT_TRUE(proc.ok()) << proc.error().message;
  LineSource out(proc->stdoutFd());

  // The panel's order arrives as an "autoapprove" event, followed by the state that shows it.
  std::optional<std::string> line;
  while ((line = out.next(10s))) {
    const auto d = docOf(*line);
    if (d.value("kind", "") == "autoapprove") break;
  }
  ASSERT_TRUE(line) << "no autoapprove event";
  EXPECT_EQ(docOf(*line).value("text", ""), "1");
  std::optional<std::string> state;
  while ((state = out.next(5s)) && docOf(*state).value("kind", "") != "state") {
  }
  ASSERT_TRUE(state);
  const auto snapshot = json::parse(docOf(*state).value("text", "{}"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->value("auto_approve", false), true);

  // Later cycles load the credential instead of registering again.
  const std::size_t seen = panel.count();
  ASSERT_TRUE(panel.waitForCount(seen + 3));
  EXPECT_EQ(panel.requestsTo("/api/devices/register").size(), 1u);
  // Registration and heartbeats name this machine's system and architecture.
  const auto machine = kelto::testing::thisMachineIdentity();
  for (const auto& r : panel.requests()) {
    if (r.target != "/api/devices/register" && r.target != "/api/devices/heartbeat") continue;
    const auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ(body->value("os", ""), machine.os) << r.target;
    EXPECT_EQ(body->value("arch", ""), machine.arch) << r.target;
  }
  const std::string file =
      desktopDeviceCredentialPath(dir.str("config"), panel.origin(), "Brand_Token-7");
  EXPECT_EQ(test::permissions(file), 0600u);

  const std::string cmd =
      R"({"type":"cmd","id":9,"method":"device.auth.set","params":{"mode":"prompt"}})"
      "\n";
  ASSERT_EQ(::write(proc->stdinFd(), cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  while ((line = out.next(10s))) {
    const auto d = docOf(*line);
    if (d.value("type", "") == "resp" && d.value("id", 0) == 9) break;
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"resp","id":9,"ok":true})");
  const auto config = panel.requestsTo("/api/devices/config");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].body,
            R"({"auth_mode":"prompt","device_id":77,"device_key":"key-77-secret"})");

  proc->closeStdin();
  while (out.next(5s)) {
  }
  const auto status = proc->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  for (const auto& l : out.all())
    EXPECT_EQ(l.find("key-77-secret"), std::string::npos) << l;
}

}  // namespace
}  // namespace kelto::core
