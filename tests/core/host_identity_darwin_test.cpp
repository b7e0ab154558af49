// The Mac's names, byte for byte, through the code that sends them. This binary compiles the
// macOS table (base/host_identity_darwin.cpp) itself, so the linker takes its `thisHost` and
// leaves the table of the system it runs on in the base library's archive: the UI shell's
// capabilities, the control channel's capabilities and privacy answer, the client OS of a new
// session and the panel's requests come out as a Mac build writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/control_channel.h"
#include "core/device_agent.h"
#include "core/host.h"
#include "core/ipc.h"
#include "core/session_service.h"
#include "tests/agent/fake_panel.h"
#include "tests/agent/test_env.h"
#include "tests/control/fake_data_channel.h"
#include "tests/core/recording_sink.h"

namespace kelto::core {
namespace {

TEST(DarwinIdentity, UiShellCapabilities) {
  EXPECT_EQ(platformCapabilities(),
            R"({"auto_update":false,"capture":true,"clipboard":true,"files":true,"input":true,)"
            R"("input_permission":"accessibility","os":"darwin","privacy":false,)"
            R"("screen_permission":"screen-recording"})");
}

TEST(DarwinIdentity, ClientOSOfANewSession) {
  test::ScopedEnv env;
  env.unset("TARVO_CLIENT_OS");
  EXPECT_EQ(runtimeOS(), "darwin");
  applyClientOSDefault();
  EXPECT_EQ(runtimeOS(), "darwin/amd64");
  EXPECT_EQ(createSessionBody(runtimeOS()),
            R"({"client_name":"Kelto Desk Desktop","os":"darwin/amd64"})");
}

TEST(DarwinIdentity, ControlChannelCapabilitiesAndPrivacyAnswer) {
  testing::RecordingSink sink;
  desktopHost host(Context::root(), sink);
  host.state().setActive(true);
  auto dc = std::make_shared<testing::FakeDataChannel>();
  auto geometry = std::make_shared<captureGeometry>();
  nativeMonitor screen;
  screen.W = 1920;
  screen.H = 1080;
  auto channel = newControlChannel(
      controlChannelDeps{.ctx = Context::root(),
                         .host = host,
                         .dc = dc,
                         .geometry = geometry,
                         .input = [](const dcJSON&) { return Status{}; },
                         .monitors = [&] { return std::vector<nativeMonitor>{screen}; },
                         .captureSelect = [](std::int64_t) { return Status{}; },
                         .selectedIndex = [] { return std::int64_t{0}; }});
  testing::settleOn(*dc, channel);
  dc->open();
  dc->deliver(R"({"type":"privacy.get"})");
  ASSERT_TRUE(dc->waitForSent(4));
  const auto sent = dc->sent();
  EXPECT_EQ(sent[0], R"({"type":"control.capabilities","data":{"clipboard":true,"files":true,)"
                     R"("input":true,"monitors":true,"os":"darwin","privacy":false}})");
  EXPECT_EQ(sent[3], R"({"type":"privacy.status","data":{"enabled":false,"error":)"
                     R"("Modo privacidade ainda não disponível nesta plataforma","ok":false,)"
                     R"("supported":false}})");
  channel->close();
}

TEST(DarwinIdentity, RegistrationAndHeartbeat) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", dir.str("home"));
  env.set("XDG_CONFIG_HOME", dir.str("config"));
  env.unset("TARVO_CLIENT_TOKEN");
  env.set("TARVO_BRAND_TOKEN", "Brand_Token-7");
  env.set("TARVO_CLIENT_VERSION", "9.9.9");
  env.set("TARVO_DEVICE_NAME", "Mesa da Ana");
  test::FakePanel panel;
  panel.setReply("/api/devices/register", {200, R"({"device":{"id":42,"key":"key-42"}})"});
  panel.setReply("/api/devices/heartbeat", {200, R"({"ok":false})"});
  autoApprove allow;
  Chan<uiEvent> events{32};
  ManualClock clock;
  deviceAgent agent(panel.origin(), allow, events, clock);
  agent.cycle(Context::root());

  const auto reqs = panel.requests();
  ASSERT_GE(reqs.size(), 2u);
  for (const auto& r : reqs) {
    const auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ(body->value("os", ""), "darwin") << r.target;
    EXPECT_EQ(body->value("arch", ""), "amd64") << r.target;
  }
  EXPECT_EQ(reqs[0].target, "/api/devices/register");
  EXPECT_EQ(reqs[1].target, "/api/devices/heartbeat");
}

}  // namespace
}  // namespace kelto::core
