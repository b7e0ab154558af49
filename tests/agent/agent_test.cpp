#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/host_identity.h"
#include "base/json.h"
#include "core/brand.h"
#include "core/device_agent.h"
#include "core/dispatcher.h"
#include "core/host.h"
#include "fake_panel.h"
#include "test_env.h"

namespace kelto::core {
namespace {

using test::FakePanel;
using test::PanelReply;
using test::permissions;
using test::ScopedEnv;
using test::TempDir;

constexpr char kRegister[] = "/api/devices/register";
constexpr char kHeartbeat[] = "/api/devices/heartbeat";
constexpr char kConfig[] = "/api/devices/config";
// The token is part of the credential path, so the agent and the tests must use the same one to
// meet at the same file.
constexpr char kToken[] = "Brand_Token-7";

std::string hostName() {
  // One byte less than the buffer is offered, so the zero in the last place ends the string even
  // if a long name is cut.
  std::array<char, 256> buf{};
  ::gethostname(buf.data(), buf.size() - 1);
  return buf.data();
}

// Binary mode keeps the bytes exact, final newline included. A file that cannot be opened reads as
// an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A heartbeat or authorisation-mode reply.
PanelReply configReply(bool autoApprove, bool needsAuthChoice = false, bool saved = true,
                       const std::string& authMode = "prompt", bool ok = true) {
  json::Object config;
  config["saved"] = saved;
  config["auto_approve"] = autoApprove;
  config["auth_mode"] = authMode;
  config["needs_auth_choice"] = needsAuthChoice;
  json::Object reply;
  reply["ok"] = ok;
  reply["config"] = config;
  // The status is 200 even when `ok` is false, since a refusal inside a good HTTP answer is a case
  // of its own. Tests of other statuses borrow just the body.
  return {200, json::encode(reply)};
}

// A JSON object of exactly `size` bytes: the given members and a padding member.
std::string padded(const std::string& objectWithoutClose, std::size_t size) {
  // The input lacks its closing brace. With 40 bytes and a size of 100, the member's opening makes
  // 48, the fill adds 50 and the last two characters complete 100. The size must exceed the input
  // by at least 10, or the unsigned subtraction wraps.
  std::string body = objectWithoutClose + ",\"pad\":\"";
  body.append(size - body.size() - 2, 'x');
  return body + "\"}";
}

json::Doc bodyOf(const test::PanelRequest& r) {
  auto doc = json::parse(r.body);
  return doc ? *doc : json::Doc();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.str("home"));
    env.set("XDG_CONFIG_HOME", dir.str("config"));
    env.unset("XDG_CACHE_HOME");
    // A client token outranks the brand token, so one inherited from the surrounding environment
    // would change both the requests and the credential path.
    env.unset("TARVO_CLIENT_TOKEN");
    env.set("TARVO_BRAND_TOKEN", kToken);
    // The spaces here and around the key in the registration reply are deliberate: the tests
    // expect "9.9.9" and "key-42" without them.
    env.set("TARVO_CLIENT_VERSION", " 9.9.9 ");
    env.set("TARVO_DEVICE_NAME", "Mesa da Ana");
    panel.setReply(kRegister, {200, R"({"device":{"id":42,"key":"  key-42  "}})"});
    // Replies given with setReply() serve whenever nothing is queued for that address; a reply
    // from queue() goes first and is used once. By default the first heartbeat therefore orders
    // approval off.
    panel.setReply(kHeartbeat, configReply(false));
    panel.setReply(kConfig, configReply(false));
  }

  std::unique_ptr<deviceAgent> makeAgent(const std::string& origin) {
    return std::make_unique<deviceAgent>(origin, allow, events, clock);
  }
  std::unique_ptr<deviceAgent> makeAgent() { return makeAgent(panel.origin()); }

  std::string credFile() const {
    return desktopDeviceCredentialPath(dir.str("config"), panel.origin(), kToken);
  }
  // Puts a credential file in place, as a registration in an earlier run would have.
  void preregister(std::int64_t id = 7, const std::string& key = "key-7") {
    // writeDeviceCred does not create missing folders, so the parent has to exist first.
    std::filesystem::create_directories(std::filesystem::path(credFile()).parent_path());
    // A fatal assertion leaves just this helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(writeDeviceCred(credFile(), {id, key}));
  }

  std::vector<uiEvent> drain() {
    std::vector<uiEvent> out;
    // Empties the channel, so a later call returns just the events sent since this one.
    while (auto e = events.tryReceive())
      out.push_back(std::move(*e));
    return out;
  }
  // Lists the requests in order of arrival since the start of the test, not since the last call.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : panel.requests())
      out.push_back(r.target);
    return out;
  }

  TempDir dir;
  ScopedEnv env;
  FakePanel panel;
  ManualClock clock;
  autoApprove allow;
  // Room for 32 events. The longest run without a drain is the table of bad registration replies,
  // which leaves 12.
  Chan<uiEvent> events{32};
  Context ctx = Context::root();
};

using Targets = std::vector<std::string>;

TEST_F(AgentTest, RegistersSavesTheCredentialAndSendsAHeartbeat) {
  auto agent = makeAgent(panel.origin() + "/");
  agent->cycle(ctx);

  const auto reqs = panel.requests();
  // One heartbeat right after the registration, one from the cycle itself.
  ASSERT_EQ(targets(), (Targets{kRegister, kHeartbeat, kHeartbeat}));
  const std::string host = hostName();
  // The system and its architecture come from its identity table (tested on its own).
  const std::string arch(thisHost().arch);
  const std::string os(thisHost().os);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"arch":")" + arch +
                R"(","brand_token":"Brand_Token-7",)"
                R"("client_version":"9.9.9","device_name":"Mesa da Ana","hostname":")" +
                host + R"(","os":")" + os + R"("})");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"arch":")" + arch +
                              R"(","client_version":"9.9.9","current_code":"",)"
                              R"("device_id":42,"device_key":"key-42","device_name":"Mesa da Ana",)"
                              R"("hostname":")" +
                              host + R"(","os":")" + os + R"("})");

  // The same file for the origin with and without its trailing "/".
  const std::string file = credFile();
  EXPECT_EQ(agent->credPath(), file);
  EXPECT_EQ(readFile(file), "{\"id\":42,\"key\":\"key-42\"}\n");
  EXPECT_EQ(permissions(file), 0600u);
  const auto folder = std::filesystem::path(file).parent_path();
  EXPECT_EQ(folder.filename(), "desktop-devices");
  EXPECT_EQ(folder.parent_path().filename(), "Kelto-Tarvo");
  EXPECT_EQ(folder.parent_path().parent_path(), dir.path() / "config");
  EXPECT_EQ(permissions(folder.string()), 0700u);
  EXPECT_EQ(permissions(folder.parent_path().string()), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  // The next cycles load the file and only send heartbeats.
  agent->cycle(ctx);
  agent->cycle(ctx);
  EXPECT_EQ(targets(), (Targets{kRegister, kHeartbeat, kHeartbeat, kHeartbeat, kHeartbeat}));
}

TEST_F(AgentTest, DeviceNameDefaultsToTheHostName) {
  env.unset("TARVO_DEVICE_NAME");
  env.unset("TARVO_CLIENT_VERSION");
  makeAgent()->cycle(ctx);
  const auto reqs = panel.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The registration and both heartbeats carry these two members, so one loop covers all three
  // requests.
  for (const auto& r : reqs) {
    const auto body = bodyOf(r);
    EXPECT_EQ(body.value("device_name", ""), hostName());
    // With the variable unset, the built-in version is sent.
    EXPECT_EQ(body.value("client_version", ""), "2.1.4");
  }
}

TEST_F(AgentTest, HeartbeatsCarryTheCurrentSessionCode) {
  // The spaces are dropped on the way through the file, so the heartbeats below carry "key-7".
  preregister(7, "  key-7 ");
  auto agent = makeAgent();
  agent->cycle(ctx);
  // Outer spaces are cut and inner ones kept, giving "123 456 789". Setting an empty code later
  // clears it again.
  agent->SetCode(" 123 456 789 ");
  agent->cycle(ctx);
  agent->SetCode("");
  agent->cycle(ctx);

  const auto beats = panel.requestsTo(kHeartbeat);
  ASSERT_EQ(panel.count(), 3u);  // no registration: the file was loaded
  ASSERT_EQ(beats.size(), 3u);
  const char* codes[] = {"", "123 456 789", ""};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto body = bodyOf(beats[i]);
    // The default "?" differs from an empty code, so a heartbeat without the member would fail.
    EXPECT_EQ(body.value("current_code", "?"), codes[i]);
    EXPECT_EQ(body.value("device_id", 0), 7);
    EXPECT_EQ(body.value("device_key", ""), "key-7");
  }
}

TEST_F(AgentTest, AuthChoiceIsAnnouncedAtMostOncePerMinute) {
  preregister();
  auto agent = makeAgent();
  for (int i = 0; i < 3; ++i) {
    panel.queue(kHeartbeat, configReply(true, /*needsAuthChoice=*/true));
    agent->cycle(ctx);
    clock.advance(2s);
  }
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "authchoice");
  EXPECT_EQ(got[0].text, R"({"saved":true})");
  EXPECT_FALSE(allow.byDevice());  // the auto-approve order of such replies is not applied

  clock.advance(55s);  // 61 s after the first announcement
  panel.queue(kHeartbeat, configReply(true, true));
  agent->cycle(ctx);
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "authchoice");

  // A reply that carries a mode resets the timer: the next request to choose is announced.
  panel.queue(kHeartbeat, configReply(false, false, true, "auto"));
  panel.queue(kHeartbeat, configReply(false, true));
  agent->cycle(ctx);
  agent->cycle(ctx);
  got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "autoapprove");
  EXPECT_EQ(got[1].kind, "authchoice");

  // A blank mode does not reset it.
  panel.queue(kHeartbeat, configReply(false, false, true, " "));
  panel.queue(kHeartbeat, configReply(false, true));
  agent->cycle(ctx);
  agent->cycle(ctx);
  EXPECT_TRUE(drain().empty());
}

TEST_F(AgentTest, ChoiceRequestThatIsNotSavedIsAnOrdinaryConfiguration) {
  preregister();
  auto agent = makeAgent();
  panel.queue(kHeartbeat, configReply(true, /*needsAuthChoice=*/true, /*saved=*/false));
  agent->cycle(ctx);
  const auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "autoapprove");
  EXPECT_EQ(got[0].text, "1");
  EXPECT_TRUE(allow.byDevice());
}

TEST_F(AgentTest, AutoApproveFollowsThePanelAndAnnouncesChanges) {
  preregister();
  auto agent = makeAgent();
  struct Step {
    bool order;
    std::vector<std::string> events;
  };
  const Step steps[] = {{true, {"1"}}, {true, {}}, {false, {"0"}}, {false, {}}, {true, {"1"}}};
  for (const auto& s : steps) {
    allow.setByDevice(!s.order);  // stored on every reply, changed or not
    panel.queue(kHeartbeat, configReply(s.order));
    agent->cycle(ctx);
    EXPECT_EQ(allow.byDevice(), s.order);
    std::vector<std::string> texts;
    for (const auto& e : drain()) {
      EXPECT_EQ(e.kind, "autoapprove");
      texts.push_back(e.text);
    }
    EXPECT_EQ(texts, s.events);
  }
}

TEST_F(AgentTest, FirstOrderIsAnnouncedEvenWhenOff) {
  preregister();
  // The flag starts as false and the default reply orders false, but a first order has nothing to
  // be compared with, so "0" is still sent.
  makeAgent()->cycle(ctx);
  const auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "autoapprove");
  EXPECT_EQ(got[0].text, "0");
}

TEST_F(AgentTest, SetAuthModeSendsTheModeAndAppliesTheReply) {
  auto agent = makeAgent();
  // Not registered yet: nothing is sent and nothing fails.
  EXPECT_TRUE(agent->SetAuthMode(ctx, "auto"));
  EXPECT_EQ(panel.count(), 0u);

  preregister(7, "key-7");
  ASSERT_TRUE(agent->loadCred());
  EXPECT_TRUE(agent->SetAuthMode(ctx, "never"));
  EXPECT_EQ(panel.count(), 0u);

  panel.queue(kConfig, configReply(true, false, true, "auto"));
  EXPECT_TRUE(agent->SetAuthMode(ctx, " AUTO "));
  const auto reqs = panel.requestsTo(kConfig);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"auth_mode":"auto","device_id":7,"device_key":"key-7"})");
  EXPECT_TRUE(allow.byDevice());
  const auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "autoapprove");
  EXPECT_EQ(got[0].text, "1");

  panel.queue(kConfig, configReply(true));
  EXPECT_TRUE(agent->SetAuthMode(ctx, "Prompt"));
  EXPECT_EQ(bodyOf(panel.requestsTo(kConfig).back()).value("auth_mode", ""), "prompt");
}

TEST_F(AgentTest, SetAuthModeRejectedReplies) {
  preregister();
  auto agent = makeAgent();
  ASSERT_TRUE(agent->loadCred());
  const PanelReply rejected[] = {
      {500, configReply(true).body},
      {404, ""},
      configReply(true, false, true, "auto", /*ok=*/false),
      {200, "{\"ok\":true"},
      {200, "<html>ok</html>"},
      {200, R"({"ok":"yes"})"},
      {200, padded(R"({"ok":true,"config":{"auto_approve":true})", 64 * 1024 + 1)},
  };
  for (const auto& reply : rejected) {
    SCOPED_TRACE(reply.body.substr(0, 60));
    panel.queue(kConfig, reply);
    const Status s = agent->SetAuthMode(ctx, "auto");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "device_config_rejected");
  }
  EXPECT_FALSE(allow.byDevice());
  EXPECT_TRUE(drain().empty());

  // Just under the reply limit is still read whole.
  panel.queue(kConfig, {200, padded(R"({"ok":true,"config":{"auto_approve":true})", 64 * 1024)});
  EXPECT_TRUE(agent->SetAuthMode(ctx, "auto"));
  EXPECT_TRUE(allow.byDevice());
}

TEST_F(AgentTest, SetAuthModeReturnsTransportErrors) {
  std::string closedOrigin;
  {
    // The panel exists just inside this block. Afterwards its origin is still well formed, but no
    // panel answers there.
    FakePanel gone;
    closedOrigin = gone.origin();
  }
  auto agent = std::make_unique<deviceAgent>(closedOrigin, allow, events, clock);
  // The credential file belongs to the fake panel's origin; this agent registers nowhere.
  std::filesystem::create_directories(
      std::filesystem::path(desktopDeviceCredentialPath(dir.str("config"), closedOrigin, kToken))
          .parent_path());
  ASSERT_TRUE(writeDeviceCred(desktopDeviceCredentialPath(dir.str("config"), closedOrigin, kToken),
                              {9, "key-9"}));
  ASSERT_TRUE(agent->loadCred());
  const Status s = agent->SetAuthMode(ctx, "prompt");
  ASSERT_FALSE(s);
  // A connection failure is passed on with its own text, so callers can tell it from a reply that
  // was read and refused. That text must not contain the device key.
  EXPECT_NE(s.error().message, "device_config_rejected");
  EXPECT_EQ(s.error().message.find("key-9"), std::string::npos);
}

TEST_F(AgentTest, SuccessfulSetAuthModeResetsTheChoiceTimer) {
  preregister();
  auto agent = makeAgent();
  panel.queue(kHeartbeat, configReply(false, true));
  agent->cycle(ctx);
  ASSERT_EQ(drain().size(), 1u);
  panel.queue(kConfig, configReply(false, false, true, "prompt"));
  ASSERT_TRUE(agent->SetAuthMode(ctx, "prompt"));
  panel.queue(kHeartbeat, configReply(false, true));
  // The clock has stood still since the first announcement. Without the reset by SetAuthMode, this
  // second request to choose would be held back for the rest of the minute.
  agent->cycle(ctx);
  const auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  // This event comes from the reply to SetAuthMode; the heartbeat after it adds just the request
  // to choose.
  EXPECT_EQ(got[0].kind, "autoapprove");
  EXPECT_EQ(got[1].kind, "authchoice");
}

TEST_F(AgentTest, BadRegistrationRepliesAreRetriedInTheNextCycle) {
  const std::string good = R"({"device":{"id":42,"key":"key-42"}})";
  // The first two replies carry a good body, so the status decides, and a redirect counts as a
  // failure too. The others fail in the body: for example cut short, one byte over 256 KiB, an id
  // that is zero, negative or a string, or a blank key.
  const PanelReply bad[] = {
      {500, good},
      {301, good},
      {200, "<html></html>"},
      {200, R"({"device":{"id":42,"key":"key-42"})"},
      {200, padded(R"({"device":{"id":42,"key":"key-42"})", 256 * 1024 + 1)},
      {200, R"({"device":{"id":0,"key":"key-42"}})"},
      {200, R"({"device":{"id":-3,"key":"key-42"}})"},
      {200, R"({"device":{"id":42,"key":"   "}})"},
      {200, R"({"device":{"id":42}})"},
      {200, R"({"device":{"id":"42","key":"key-42"}})"},
      {200, R"({"device":[42,"key-42"]})"},
      {200, "{}"},
  };
  for (const auto& reply : bad) {
    SCOPED_TRACE(reply.body.substr(0, 60));
    // The previous round ended with a good registration and left its file. A new agent would load
    // it and never ask for the queued reply.
    std::filesystem::remove(credFile());
    const std::size_t before = panel.count();
    auto agent = makeAgent();
    panel.queue(kRegister, reply);
    agent->cycle(ctx);
    EXPECT_EQ(panel.count(), before + 1);  // the registration, and no heartbeat
    EXPECT_FALSE(agent->registered());
    EXPECT_FALSE(std::filesystem::exists(credFile()));

    // The bad reply is used up, so the default answers now. One request before and three in this
    // cycle make the four counted below.
    agent->cycle(ctx);
    const auto reqs = panel.requests();
    ASSERT_EQ(reqs.size(), before + 4);
    EXPECT_EQ(reqs[before + 1].target, kRegister);
    EXPECT_EQ(reqs[before + 2].target, kHeartbeat);
    EXPECT_EQ(reqs[before + 3].target, kHeartbeat);
    EXPECT_TRUE(agent->registered());
    EXPECT_EQ(readFile(credFile()), "{\"id\":42,\"key\":\"key-42\"}\n");
  }
  EXPECT_TRUE(drain().size() == std::size(bad));  // one "autoapprove" per new agent
}

TEST_F(AgentTest, RegistrationReplyJustUnderTheLimitIsAccepted) {
  // Exactly 262144 bytes, one less than the size refused in the table above. Registration replies
  // may be four times as long as the 64 KiB allowed for heartbeats and mode changes.
  panel.queue(kRegister, {200, padded(R"({"device":{"id":5,"key":"key-5"})", 256 * 1024)});
  auto agent = makeAgent();
  agent->cycle(ctx);
  EXPECT_EQ(targets(), (Targets{kRegister, kHeartbeat, kHeartbeat}));
  EXPECT_TRUE(agent->registered());
}

TEST_F(AgentTest, BadHeartbeatRepliesChangeNothing) {
  preregister();
  auto agent = makeAgent();
  const PanelReply bad[] = {
      {500, configReply(true).body},
      {204, ""},
      {200, "not json"},
      configReply(true, false, true, "auto", /*ok=*/false),
      {200, R"({"ok":true,"config":"on"})"},
      {200, R"({"ok":true,"config":{"auto_approve":"yes"}})"},
      {200, padded(R"({"ok":true,"config":{"auto_approve":true})", 64 * 1024 + 1)},
  };
  for (const auto& reply : bad) {
    SCOPED_TRACE(reply.body.substr(0, 60));
    panel.queue(kHeartbeat, reply);
    agent->cycle(ctx);
    EXPECT_FALSE(allow.byDevice());
    EXPECT_TRUE(drain().empty());
  }
  EXPECT_EQ(panel.requestsTo(kRegister).size(), 0u);  // credentials kept
  panel.queue(kHeartbeat, configReply(true));
  agent->cycle(ctx);
  EXPECT_TRUE(allow.byDevice());
}

TEST_F(AgentTest, DamagedCredentialFileLeadsToANewRegistration) {
  const char* damaged[] = {
      "",
      "garbage",
      "{\"id\":0,\"key\":\"key-7\"}\n",
      "{\"id\":-1,\"key\":\"key-7\"}\n",
      "{\"id\":7,\"key\":\"  \"}\n",
      "{\"id\":\"7\",\"key\":\"key-7\"}\n",
      "[7,\"key-7\"]\n",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    preregister();
    std::ofstream(credFile(), std::ios::trunc) << text;
    const std::size_t before = panel.count();
    // A new agent in each round has no credential in memory that could hide the damaged file.
    makeAgent()->cycle(ctx);
    const auto reqs = panel.requests();
    ASSERT_EQ(reqs.size(), before + 3);
    EXPECT_EQ(reqs[before].target, kRegister);
    // The id must be the panel's 42, not the 7 that some of the damaged texts contain.
    EXPECT_EQ(bodyOf(reqs[before + 1]).value("device_id", 0), 42);
    EXPECT_EQ(readFile(credFile()), "{\"id\":42,\"key\":\"key-42\"}\n");
  }
}

TEST_F(AgentTest, UnwritableCredentialFileKeepsTheDeviceInMemory) {
  // A folder where the file should be: it can be neither read nor replaced (even by root).
  std::filesystem::create_directories(credFile());
  auto agent = makeAgent();
  agent->cycle(ctx);
  agent->cycle(ctx);
  // The registration that could not be saved serves the rest of its cycle. The next cycle looks
  // for the file, finds none it can read and registers again, so the pattern of three repeats.
  EXPECT_EQ(targets(),
            (Targets{kRegister, kHeartbeat, kHeartbeat, kRegister, kHeartbeat, kHeartbeat}));
  for (const auto& beat : panel.requestsTo(kHeartbeat))
    EXPECT_EQ(bodyOf(beat).value("device_id", 0), 42);
  EXPECT_TRUE(std::filesystem::is_directory(credFile()));
  // No temporary files are left behind.
  const auto folder = std::filesystem::path(credFile()).parent_path();
  // The one entry is the folder that stands in the file's place.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST_F(AgentTest, WithoutAHomeFolderTheDeviceRegistersEveryCycle) {
  env.unset("HOME");
  env.unset("XDG_CONFIG_HOME");
  env.unset("XDG_CACHE_HOME");
  auto agent = makeAgent();
  // An empty path means there is nowhere to store the credential. The agent still works, but has
  // to register in each cycle.
  EXPECT_EQ(agent->credPath(), "");
  agent->cycle(ctx);
  agent->cycle(ctx);
  EXPECT_EQ(targets(),
            (Targets{kRegister, kHeartbeat, kHeartbeat, kRegister, kHeartbeat, kHeartbeat}));
}

TEST_F(AgentTest, CacheFolderServesWhenThereIsNoConfigFolder) {
  env.unset("HOME");
  env.unset("XDG_CONFIG_HOME");
  env.set("XDG_CACHE_HOME", dir.str("cache"));
  auto agent = makeAgent();
  agent->cycle(ctx);
  // The layout below the cache folder is the same as below the config folder; just the base
  // differs.
  const std::string file = desktopDeviceCredentialPath(dir.str("cache"), panel.origin(), kToken);
  EXPECT_EQ(agent->credPath(), file);
  EXPECT_EQ(readFile(file), "{\"id\":42,\"key\":\"key-42\"}\n");
}

TEST_F(AgentTest, WithoutABrandTokenNothingIsSent) {
  env.unset("TARVO_BRAND_TOKEN");
  // Five characters are one too few for a token, so the value is skipped as if unset. The name of
  // this test program is the last source and yields none either.
  env.set("TARVO_CLIENT_TOKEN", "short");
  auto agent = makeAgent();
  agent->cycle(ctx);
  // The token goes into the name of the credential file, so without one there is no path even
  // though the folders are known.
  EXPECT_EQ(agent->credPath(), "");
  EXPECT_EQ(panel.count(), 0u);
  EXPECT_FALSE(agent->registered());
}

TEST_F(AgentTest, InvalidTokenIsNotRegistered) {
  auto agent = makeAgent();
  // A token with a space is turned down before any request, and the call still reports success.
  EXPECT_TRUE(agent->registerDevice(ctx, "bad token"));
  EXPECT_EQ(panel.count(), 0u);
}

TEST_F(AgentTest, LoopRunsEveryTwoSecondsUntilCancelled) {
  preregister();
  auto agent = makeAgent();
  auto loopCtx = ctx.child();
  agent->Start(loopCtx);
  // The first cycle runs at once, without waiting for the clock.
  ASSERT_TRUE(panel.waitForCount(1));
  agent->SetCode("777");
  // The loop must already be asleep when the clock moves. If it fell asleep afterwards, its two
  // seconds would count from the later time and the steps below would miss the wake-up.
  clock.awaitSleepers(1);
  clock.advance(1999ms);
  EXPECT_EQ(panel.count(), 1u);
  // Completes the 2000 ms. The step before stopped one millisecond short and caused no request.
  clock.advance(1ms);
  ASSERT_TRUE(panel.waitForCount(2));
  EXPECT_EQ(bodyOf(panel.requests()[1]).value("current_code", ""), "777");
  clock.awaitSleepers(1);
  clock.advance(2s);
  ASSERT_TRUE(panel.waitForCount(3));

  loopCtx.cancel();
  // Once the loop is joined, nothing can react to the clock, so the unchanged count below needs no
  // waiting.
  agent.reset();  // joins the loop
  clock.advance(10s);
  EXPECT_EQ(panel.count(), 3u);
}

TEST_F(AgentTest, DestroyingTheAgentStopsItsLoop) {
  preregister();
  auto agent = makeAgent();
  agent->Start(ctx);
  ASSERT_TRUE(panel.waitForCount(1));
  // Destruction is tested while the loop sleeps on a clock that nobody advances, so the agent has
  // to wake it by itself.
  clock.awaitSleepers(1);
  agent.reset();
  // The agent ends just its own loop. The caller's context stays usable for other work.
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(AgentTest, BlankOriginDoesNotStart) {
  preregister();
  auto agent = makeAgent("  ");
  agent->Start(ctx);
  // Proving that no request comes takes a real wait, kept to 200 ms because the full time is spent
  // whenever the test passes.
  EXPECT_FALSE(panel.waitForCount(1, 200ms));
}

// Discards the host's output and reports each line as written, for tests that look only at flags
// and results.
class NullSink final : public LineSink {
 public:
  bool writeLine(std::string_view) override { return true; }
};

TEST_F(AgentTest, LaunchSettingKeepsPanelOrdersOutOfApprovals) {
  preregister();
  NullSink sink;
  for (const bool launchOverride : {false, true}) {
    SCOPED_TRACE(launchOverride);
    desktopHost host(Context::root(), sink, clock);
    host.approval().setAtLaunch(false, launchOverride);  // as TARVO_AUTO_APPROVE=0 does
    deviceAgent agent(panel.origin(), host.approval(), events, clock);
    panel.queue(kHeartbeat, configReply(true));
    agent.cycle(ctx);
    EXPECT_TRUE(host.approval().byDevice());
    EXPECT_EQ(host.approval().effective(), !launchOverride);
    const auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "1");  // announced either way
  }
}

TEST_F(AgentTest, DeviceAuthSetThroughTheDispatcher) {
  NullSink sink;
  desktopHost host(Context::root(), sink, clock);
  auto call = [&](const std::string& params) {
    const ipcResp r = execute(host, ipcCmd{"cmd", 5, "device.auth.set", params});
    return r.OK ? std::string("ok") : r.Error;
  };
  EXPECT_EQ(call(R"({"mode":"auto"})"), "not_ready");

  auto agent = std::make_shared<deviceAgent>(panel.origin(), host.approval(), events, clock);
  host.setCurrentAgent(agent);
  EXPECT_EQ(call(R"({"mode":"auto"})"), "ok");  // not registered: nothing sent
  EXPECT_EQ(panel.count(), 0u);
  EXPECT_EQ(call(R"({"mode":"AUTO"})"), "invalid_params");

  preregister();
  ASSERT_TRUE(agent->loadCred());
  panel.queue(kConfig, {500, configReply(true).body});
  EXPECT_EQ(call(R"({"mode":"auto"})"), "save_failed");
  panel.queue(kConfig, configReply(true, false, true, "auto"));
  EXPECT_EQ(call(R"({"mode":"auto"})"), "ok");
  EXPECT_TRUE(host.approval().byDevice());
  EXPECT_EQ(panel.requestsTo(kConfig).size(), 2u);
}

}  // namespace
}  // namespace kelto::core
