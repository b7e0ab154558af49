#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/core/recording_sink.h"

namespace kelto::core {
namespace {

using testing::eventOf;
using testing::RecordingSink;

class DispatcherTest : public ::testing::Test {
 protected:
  ipcResp run(const std::string& method, const std::string& params = "") {
    return execute(host, ipcCmd{"cmd", 9, method, params});
  }
  std::string answer(const std::string& method, const std::string& params = "") {
    return encodeIpcResp(run(method, params));
  }
  void pendApproval(std::uint64_t id) {
    host.state().update([&](ipcSnapshot& s) {
      s.approvalPending = true;
      s.approvalID = id;
      s.approval = R"({"code":"123"})";
    });
  }

  RecordingSink sink;
  desktopHost host{Context::root(), sink};
};

TEST_F(DispatcherTest, AnswersWithoutASessionAsTheProtocolSays) {
  struct Case {
    const char* method;
    const char* params;
    const char* want;
  };
  const Case cases[] = {
      {"capture.monitors", "", R"({"type":"resp","id":9,"ok":true,"data":[]})"},
      {"capture.preview", "", R"({"type":"resp","id":9,"ok":false,"error":"not_supported"})"},
      {"capture.windows", "{}", R"({"type":"resp","id":9,"ok":false,"error":"not_supported"})"},
      {"capture.select", R"({"kind":"window","index":0})",
       R"({"type":"resp","id":9,"ok":false,"error":"not_supported"})"},
      {"capture.select", R"({"kind":"monitor","index":0})",
       R"({"type":"resp","id":9,"ok":false,"error":"not_ready"})"},
      {"capture.select", R"({"kind":"monitor","index":"0"})",
       R"({"type":"resp","id":9,"ok":false,"error":"invalid_params"})"},
      {"chat.send", "not json",
       R"({"type":"resp","id":9,"ok":false,"error":"session_not_active"})"},
      {"session.disconnect", "", R"({"type":"resp","id":9,"ok":true})"},
      {"session.approve", R"({"approval_id":1})",
       R"({"type":"resp","id":9,"ok":false,"error":"invalid_params"})"},
      {"session.approve", R"({"approval_id":1,"accept":null})",
       R"({"type":"resp","id":9,"ok":false,"error":"invalid_params"})"},
      {"session.approve", R"({"approval_id":1,"accept":true})",
       R"({"type":"resp","id":9,"ok":false,"error":"stale_approval"})"},
      {"device.auth.set", R"({"mode":"Auto"})",
       R"({"type":"resp","id":9,"ok":false,"error":"invalid_params"})"},
      {"device.auth.set", R"({"mode":"auto"})",
       R"({"type":"resp","id":9,"ok":false,"error":"not_ready"})"},
      {"media.config.get", R"({"type":"voice.request","code":"1"})",
       R"({"type":"resp","id":9,"ok":false,"error":"stale_session"})"},
      {"media.send", R"({"type":"voice.request","code":""})",
       R"({"type":"resp","id":9,"ok":false,"error":"stale_session"})"},
      {"media.send", R"({"type":"voice.offer","code":"1"})",
       R"({"type":"resp","id":9,"ok":false,"error":"invalid_params"})"},
      {"platform.respond", R"({"id":0,"ok":true})",
       R"({"type":"resp","id":9,"ok":false,"error":"invalid_params"})"},
      {"platform.respond", R"({"id":5,"ok":true})",
       R"({"type":"resp","id":9,"ok":false,"error":"stale_request"})"},
      {"session.auto_approve.set", "{}",
       R"({"type":"resp","id":9,"ok":false,"error":"invalid_params"})"},
      {"Shutdown", "", R"({"type":"resp","id":9,"ok":false,"error":"unknown_method"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.method, c.params), c.want) << c.method << c.params;
  EXPECT_FALSE(host.context().cancelled());
}

TEST_F(DispatcherTest, ShutdownCancelsTheRootContext) {
  EXPECT_EQ(answer("shutdown", "garbage"), R"({"type":"resp","id":9,"ok":true})");
  EXPECT_TRUE(host.context().cancelled());
}

TEST_F(DispatcherTest, ChatSendBuildsTheMessageAndEnforcesLimits) {
  host.state().setActive(true);
  EXPECT_TRUE(run("chat.send", R"({"text":"hi"})").OK);
  auto m = host.queues().takeOutgoing();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "chat.message");
  EXPECT_EQ(m->Data, R"({"kind":"text","text":"hi","mime":"","b64":""})");

  struct Case {
    std::string params;
    bool ok;
  };
  const std::string text8000(8000, 'a');
  const Case cases[] = {
      {R"({"text":")" + text8000 + R"("})", true},
      {R"({"text":")" + text8000 + R"(a"})", false},
      {R"({"text":"  \t "})", false},
      {R"({"kind":"video","text":"x"})", false},
      {R"({"kind":"image"})", true},
      {R"({"kind":"audio","b64":")" + std::string(3145728, 'A') + R"("})", true},
      {R"({"kind":"audio","b64":")" + std::string(3145729, 'A') + R"("})", false},
      {R"({"text":5})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("chat.send", c.params).OK, c.ok) << c.params.substr(0, 40);
    host.queues().takeOutgoing();
  }
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(run("chat.send", R"({"text":"x"})").OK);
  EXPECT_EQ(run("chat.send", R"({"text":"x"})").Error, "busy");
}

TEST_F(DispatcherTest, ApprovalAnswersGoToTheQueueOnceAndOnlyForThePendingId) {
  pendApproval(3);
  EXPECT_EQ(run("session.approve", R"({"approval_id":2,"accept":true})").Error, "stale_approval");
  EXPECT_TRUE(run("session.approve", R"({"Approval_ID":3,"ACCEPT":false})").OK);
  EXPECT_EQ(run("session.approve", R"({"approval_id":3,"accept":true})").Error, "busy");
  auto d = host.queues().takeApproval();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, 3u);
  EXPECT_FALSE(d->Accept);
  host.state().clearApproval();
  EXPECT_EQ(run("session.approve", R"({"approval_id":3,"accept":true})").Error, "stale_approval");
  EXPECT_EQ(host.state().snapshot().approvalID, 3u);
}

TEST_F(DispatcherTest, DisconnectQueuesOneSignal) {
  EXPECT_TRUE(run("session.disconnect").OK);
  EXPECT_TRUE(run("session.disconnect").OK);
  EXPECT_TRUE(host.queues().takeDisconnect());
  EXPECT_FALSE(host.queues().takeDisconnect());
}

TEST_F(DispatcherTest, AutoApproveSwitchOverridesThePanelAndPublishesState) {
  host.approval().setByDevice(true);
  EXPECT_TRUE(host.state().snapshot().autoApprove);
  EXPECT_TRUE(run("session.auto_approve.set", R"({"enabled":false})").OK);
  auto [kind, text] = eventOf(sink.lines().back());
  EXPECT_EQ(kind, "state");
  EXPECT_EQ(json::parse(text)->at("auto_approve"), false);
  EXPECT_TRUE(run("session.auto_approve.set", R"({"enabled":true})").OK);
  EXPECT_TRUE(host.state().snapshot().autoApprove);
}

TEST_F(DispatcherTest, CaptureControlsOfARunningSession) {
  std::int64_t selected = -1;
  host.capture().install(
      {{"69733382", 0, "Built-in", -1440, 0, 1440, 900, true, "Capture screen 0"}},
      [&](std::int64_t i) -> Status {
        if (i != 0) return makeError("monitor index out of range");
        selected = i;
        return {};
      });
  EXPECT_EQ(answer("capture.monitors"),
            R"({"type":"resp","id":9,"ok":true,"data":[{"h":900,"id":"69733382","index":0,)"
            R"("label":"Built-in","name":"Built-in","primary":true,"w":1440,"x":-1440,"y":0}]})");
  EXPECT_TRUE(run("capture.select", R"({"kind":"monitor","index":0})").OK);
  EXPECT_EQ(selected, 0);
  EXPECT_EQ(run("capture.select", R"({"kind":"monitor","index":4})").Error, "capture_failed");
}

TEST_F(DispatcherTest, MediaParamsOverOneMebibyteAreRefusedUndecoded) {
  std::string big = R"({"type":"voice.offer","sdp":")" + std::string(1048576, 'v') + R"("})";
  EXPECT_EQ(run("media.send", big).Error, "invalid_params");
  EXPECT_EQ(run("media.config.get", big).Error, "invalid_params");
}

class FakeAgent final : public deviceAgentApi {
 public:
  void SetCode(const std::string&) override {}
  Status SetAuthMode(const Context&, const std::string& m) override {
    mode = m;
    if (fail) return makeError("panel said no");
    return {};
  }
  std::string mode;
  bool fail = false;
};

TEST_F(DispatcherTest, DeviceAuthGoesToTheCurrentAgent) {
  auto agent = std::make_shared<FakeAgent>();
  host.setCurrentAgent(agent);
  EXPECT_TRUE(run("device.auth.set", R"({"mode":"prompt"})").OK);
  EXPECT_EQ(agent->mode, "prompt");
  agent->fail = true;
  EXPECT_EQ(run("device.auth.set", R"({"mode":"auto"})").Error, "save_failed");
}

}  // namespace
}  // namespace kelto::core
