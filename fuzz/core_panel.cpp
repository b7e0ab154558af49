// Replies of the management panel to the device agent: the registration, heartbeat and
// authorisation-mode replies (the input's first three lines, served by a panel on 127.0.0.1)
// go through the agent's real requests. Nothing crashes; a device is only registered with a
// positive id and a key; the credential it saves loads again as it was; and the events for
// the UI shell stay bounded.
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "core/brand.h"
#include "core/device_agent.h"
#include "fuzz/fuzz_input.h"
#include "tests/agent/fake_panel.h"

namespace {

namespace fs = std::filesystem;
using namespace kelto::core;

constexpr char kToken[] = "Brand_Token-7";

struct Environment {
  Environment() {
    std::string tmpl = (fs::temp_directory_path() / "kelto-fuzz-panel-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("TARVO_CLIENT_TOKEN");
    ::setenv("TARVO_BRAND_TOKEN", kToken, 1);
  }
  ~Environment() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  test::FakePanel panel;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Environment env;
  if (size > 256 * 1024) return 0;
  const auto bodies = kelto::fuzz::lines(kelto::fuzz::asText(data, size));
  const auto body = [&](std::size_t i) {
    return i < bodies.size() ? std::string(bodies[i]) : std::string();
  };
  env.panel.setReply("/api/devices/register", {200, body(0)});
  env.panel.setReply("/api/devices/heartbeat", {200, body(1)});
  env.panel.setReply("/api/devices/config", {200, body(2)});
  const std::string credFile =
      desktopDeviceCredentialPath((env.dir / "config").string(), env.panel.origin(), kToken);
  std::error_code ec;
  fs::remove(credFile, ec);

  kelto::ManualClock clock;
  std::atomic<bool> allow{false};
  kelto::Chan<uiEvent> events{32};
  const kelto::Context ctx = kelto::Context::root();
  {
    deviceAgent agent(env.panel.origin(), allow, events, clock);
    (void)agent.registerDevice(ctx, kToken);
    if (agent.registered()) {
      (void)agent.heartbeat(ctx);
      (void)agent.SetAuthMode(ctx, "auto");
      clock.advance(deviceAgent::kAuthChoiceEvery * 2);
      (void)agent.heartbeat(ctx);
      (void)agent.SetAuthMode(ctx, "Prompt");
    } else if (fs::exists(credFile)) {
      std::abort();  // a refused registration saved a credential
    }
  }
  // A credential saved from the panel's reply loads again in a new agent.
  if (fs::exists(credFile)) {
    deviceAgent again(env.panel.origin(), allow, events, clock);
    if (!again.loadCred() || !again.registered()) std::abort();
    auto cred = readDeviceCred(credFile);
    if (!cred || cred->id <= 0 || cred->key.empty()) std::abort();
  }
  std::size_t n = 0;
  while (events.tryReceive())
    ++n;
  if (n > 6) std::abort();
  return 0;
}
