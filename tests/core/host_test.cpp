#include "core/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/json.h"
#include "core/dispatcher.h"
#include "tests/core/recording_sink.h"

namespace kelto::core {
namespace {

using testing::eventOf;
using testing::RecordingSink;

TEST(HostOutput, StatusWritesStateThenStatus) {
  RecordingSink sink;
  desktopHost host(Context::root(), sink);
  host.state().status("Aguardando conexão...");
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  auto [kind, text] = eventOf(lines[0]);
  EXPECT_EQ(kind, "state");
  const auto state = json::parse(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("protocol"), 1);
  EXPECT_EQ(state->at("version"), "2.1.4");
  EXPECT_EQ(state->at("status"), "Aguardando conexão...");
  EXPECT_EQ(lines[1], R"({"kind":"status","text":"Aguardando conexão...","type":"event"})");
}

TEST(HostOutput, ClearApprovalKeepsTheIdAndDropsTheRecord) {
  RecordingSink sink;
  desktopHost host(Context::root(), sink);
  host.state().update([](ipcSnapshot& s) {
    s.approvalPending = true;
    s.approvalID = 4;
    s.approval = R"({"code":"1","data":null})";
    s.tech = R"({"avatar":null,"email":"a@b","name":"T"})";
  });
  EXPECT_NE(encodeSnapshot(host.state().snapshot()).find(R"("approval":{"code")"),
            std::string::npos);
  host.state().clearApproval();
  const std::string s = encodeSnapshot(host.state().snapshot());
  EXPECT_EQ(s.find(R"("approval":)"), std::string::npos);
  EXPECT_NE(s.find(R"("approval_pending":false,"approval_id":4,"tech":{)"), std::string::npos);
}

TEST(HostOutput, EmptyPayloadAndFailedWrite) {
  RecordingSink sink;
  desktopHost host(Context::root(), sink);
  host.ui().event("code", "");
  EXPECT_EQ(sink.lines().back(), R"({"kind":"code","text":"","type":"event"})");
  EXPECT_FALSE(host.context().cancelled());
  sink.failWrites();
  host.state().publish();
  EXPECT_TRUE(host.context().cancelled());
}

// The launch's setting, when given, and the user's choice override the device's; an allow from
// either of them approves by itself.
TEST(AutoApprove, WhoseSettingDecides) {
  struct step {
    const char* what;
    std::function<void(autoApprove&)> apply;
    bool effective;
  };
  const step steps[] = {
      {"nothing set", [](autoApprove&) {}, false},
      {"the device allows", [](autoApprove& a) { a.setByDevice(true); }, true},
      {"a launch without the setting", [](autoApprove& a) { a.setAtLaunch(false, false); }, true},
      {"the launch refuses", [](autoApprove& a) { a.setAtLaunch(false, true); }, false},
      {"the user allows", [](autoApprove& a) { a.setByUser(true); }, true},
      {"the device refuses", [](autoApprove& a) { a.setByDevice(false); }, true},
      {"the user refuses", [](autoApprove& a) { a.setByUser(false); }, false},
      {"the device allows again", [](autoApprove& a) { a.setByDevice(true); }, false},
  };
  autoApprove a;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.apply(a);
    EXPECT_EQ(a.effective(), s.effective);
  }
}

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() { host.ui().setPlatformTimeout(std::chrono::seconds(30)); }
  // The id of the n-th "platform" event written so far.
  std::uint64_t requestId(std::size_t from) {
    const std::string line =
        sink.waitFor([](const std::string& l) { return eventOf(l).first == "platform"; }, from);
    return json::parse(eventOf(line).second)->at("id").get<std::uint64_t>();
  }
  std::string respond(std::uint64_t id, const std::string& rest) {
    const std::string params = R"({"id":)" + std::to_string(id) + rest + "}";
    return execute(host, ipcCmd{"cmd", 1, "platform.respond", params}).Error;
  }

  RecordingSink sink;
  ManualClock clock;
  desktopHost host{Context::root(), sink, clock};
};

TEST_F(PlatformTest, RoundTripWithIdsFromOne) {
  Result<std::string> got = makeError("unset");
  std::thread requester(
      [&] { got = host.ui().platform(host.context(), "clipboard.read", json::Object::object()); });
  const auto id = requestId(0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(eventOf(sink.lines().back()).second,
            R"({"id":1,"method":"clipboard.read","params":{}})");
  EXPECT_EQ(respond(id, R"(,"ok":true,"data":{"text":"a<b"})"), "");
  requester.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"text":"a<b"})");
  EXPECT_EQ(respond(id, R"(,"ok":true)"), "stale_request");
}

TEST_F(PlatformTest, RefusalTimeoutAndLateReplies) {
  Result<std::string> first = makeError("unset");
  std::thread t1([&] {
    first = host.ui().platform(host.context(), "files.offer", {{"name", "a"}});
  });
  const auto id1 = requestId(0);
  clock.awaitSleepers(1);
  clock.advance(std::chrono::seconds(29));
  clock.awaitSleepers(1);
  EXPECT_EQ(respond(id1, R"(,"ok":false,"error":"user said no")"), "");
  t1.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "platform_unavailable");

  Result<std::string> second = makeError("unset");
  const auto before = sink.lines().size();
  std::thread t2([&] { second = host.ui().platform(host.context(), "clipboard.read", {}); });
  const auto id2 = requestId(before);
  EXPECT_EQ(id2, 2u);
  clock.awaitSleepers(1);
  clock.advance(std::chrono::seconds(30));
  t2.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "platform_timeout");
  EXPECT_EQ(respond(id2, R"(,"ok":true)"), "stale_request");
}

TEST_F(PlatformTest, CallerCancellationEndsTheWait) {
  const Context caller = host.context().child();
  Result<std::string> got = makeError("unset");
  std::thread t([&] { got = host.ui().platform(caller, "clipboard.read", {}); });
  requestId(0);
  caller.cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCanceled);
}

}  // namespace
}  // namespace kelto::core
