// Replies of the management panel to the device agent: the registration, heartbeat and
// authorisation-mode replies (the input's first three lines) go through the agent's real
// requests to an in-memory panel, which also checks that every request body is JSON. Nothing
// crashes; a device is only registered with a positive id and a key; the credential it saves
// loads again as it was; and the events for the UI shell stay bounded. The transport is left
// out (no thread or socket per input); tests/agent runs the agent against a panel on
// 127.0.0.1.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/brand.h"
#include "core/device_agent.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace fs = std::filesystem;
using namespace kelto::core;

constexpr char kToken[] = "Brand_Token-7";
constexpr char kOrigin[] = "https://panel.test";

// The panel: each path answers with its reply, cut to what the agent reads.
struct Panel {
  std::string registerReply, heartbeatReply, configReply;

  kelto::Result<kelto::net::HttpResponse> post(std::string_view url, const std::string& body,
                                               std::size_t maxBodyBytes) const {
    if (!kelto::json::parse(body)) std::abort();  // the agent sends JSON only
    const std::string* reply = url.ends_with("/api/devices/register")    ? &registerReply
                               : url.ends_with("/api/devices/heartbeat") ? &heartbeatReply
                               : url.ends_with("/api/devices/config")    ? &configReply
                                                                         : nullptr;
    if (reply == nullptr) std::abort();  // a request to a path the panel does not have
    kelto::net::HttpResponse r;
    r.status = 200;
    r.body = reply->substr(0, maxBodyBytes);
    r.truncated = reply->size() > maxBodyBytes;
    return r;
  }

  panelPoster poster() const {
    return [this](const kelto::Context&, std::string_view url,
                  const std::vector<kelto::net::HttpHeader>&, std::string body,
                  std::chrono::milliseconds,
                  std::size_t maxBodyBytes) { return post(url, body, maxBodyBytes); };
  }
};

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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Environment env;
  if (size > 256 * 1024) return 0;
  const auto bodies = kelto::fuzz::lines(kelto::fuzz::asText(data, size));
  const auto body = [&](std::size_t i) {
    return i < bodies.size() ? std::string(bodies[i]) : std::string();
  };
  const Panel panel{body(0), body(1), body(2)};
  const std::string credFile =
      desktopDeviceCredentialPath((env.dir / "config").string(), kOrigin, kToken);
  std::error_code ec;
  fs::remove(credFile, ec);

  kelto::ManualClock clock;
  autoApprove allow;
  kelto::Chan<uiEvent> events{32};
  const kelto::Context ctx = kelto::Context::root();
  {
    deviceAgent agent(kOrigin, allow, events, clock, panel.poster());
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
    deviceAgent again(kOrigin, allow, events, clock, panel.poster());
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
