#include "core/media_bridge.h"

#include <gtest/gtest.h>

namespace kelto::core {
namespace {

wsMessage msg(std::string type, std::string sdp = "", std::string candidate = "",
              std::string data = "") {
  wsMessage m;
  m.Type = std::move(type);
  m.Code = "123";
  m.SDP = std::move(sdp);
  m.Candidate = std::move(candidate);
  m.Data = std::move(data);
  return m;
}

TEST(MediaSignal, Validation) {
  struct Case {
    wsMessage m;
    bool valid;
  };
  const Case cases[] = {
      {msg("voice.offer"), false},
      {msg("voice.offer", " \n\t"), false},
      {msg("voice.offer", "v=0"), true},
      {msg("video.answer", "v=0", R"({"candidate":"x"})"), false},
      {msg("video.ice_candidate", "", R"({"candidate":"   "})"), false},
      {msg("video.ice_candidate", "", R"("candidate:1")"), false},
      {msg("video.ice_candidate", "", R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 9 typ host"})"),
       true},
      {msg("video.ice_candidate", "", R"({"Candidate":"c"})"), true},
      {msg("video.ice_candidate", "v=0", R"({"candidate":"c"})"), false},
      {msg("voice.accept", "v=0"), false},
      {msg("voice.accept"), true},
      {msg("voice.hangup", "", "", "[1]"), false},
      {msg("voice.hangup", "", "", R"( {"reason":"x"})"), true},
      {msg("voice.ring"), false},
      {msg("chat.message"), false},
      {msg("voice.offer", std::string(131072, 'a')), true},
      {msg("voice.offer", std::string(131073, 'a')), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateMediaSignal(c.m).empty(), c.valid)
        << c.m.Type << " " << c.m.SDP.substr(0, 9) << " " << c.m.Candidate << c.m.Data;
  }
}

class MediaBridgeTest : public ::testing::Test {
 protected:
  MediaBridgeTest() {
    bridge.setEmit([this](const receiverMediaTransport& t) { published.push_back(t); });
  }
  receiverMediaBridge bridge;
  std::vector<receiverMediaTransport> published;
};

TEST_F(MediaBridgeTest, ConfigFollowsTheSessionStates) {
  bridge.configure("123", {{{"turn:t.example:3478"}, "u", "p"}});
  EXPECT_EQ(bridge.config("123", true).error, "not_connected");
  bridge.connected(true);
  EXPECT_EQ(bridge.config("123", true).error, "session_not_active");
  EXPECT_EQ(bridge.config("999", true).error, "stale_session");
  bridge.approve();
  EXPECT_EQ(bridge.config("123", false).error, "session_not_active");
  const auto r = bridge.config("123", true);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(encodeMediaConfig(r.config),
            R"({"iceServers":[{"urls":["turn:t.example:3478"],"username":"u","credential":"p"}],)"
            R"("code":"123","connected":true,"approved":true})");
  bridge.connected(false);
  EXPECT_EQ(bridge.config("123", true).error, "not_connected");
  const std::vector<receiverMediaTransport> want = {
      {"123", false, false}, {"123", true, false}, {"123", true, true}, {"123", false, false}};
  EXPECT_EQ(published, want);
}

TEST_F(MediaBridgeTest, ApprovalBeforeConnectionDoesNotStick) {
  bridge.configure("123", {});
  bridge.approve();
  EXPECT_FALSE(bridge.transport().Approved);
}

TEST_F(MediaBridgeTest, PreparedMessagesGoOutWithoutCodeUnlessTheirGenerationPassed) {
  bridge.configure("123", {});
  bridge.connected(true);
  bridge.approve();
  auto p = bridge.prepare(true, msg("voice.request"));
  ASSERT_EQ(p.error, "");
  std::vector<wsMessage> sent;
  auto send = [&](const wsMessage& m) {
    sent.push_back(m);
    return true;
  };
  EXPECT_EQ(bridge.dispatch(send, p.message), "");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(encodeWsMessage(sent[0]), R"({"type":"voice.request"})");

  auto stale = bridge.prepare(true, msg("voice.hangup"));
  bridge.connected(false);  // the link dropped and came back
  bridge.connected(true);
  bridge.approve();
  EXPECT_EQ(bridge.dispatch(send, stale.message), "stale_session");
  EXPECT_EQ(sent.size(), 1u);
  auto fresh = bridge.prepare(true, msg("voice.hangup"));
  EXPECT_EQ(bridge.dispatch([](const wsMessage&) { return false; }, fresh.message), "send_failed");
}

TEST_F(MediaBridgeTest, IncomingSignalsNeedAnApprovedSession) {
  bridge.configure("123", {});
  bridge.connected(true);
  const auto offer = msg("video.offer", "v=0");
  EXPECT_FALSE(bridge.acceptIncoming(true, offer));
  bridge.approve();
  EXPECT_TRUE(bridge.acceptIncoming(true, offer));
  EXPECT_FALSE(bridge.acceptIncoming(false, offer));
  bridge.revoke();
  EXPECT_FALSE(bridge.acceptIncoming(true, offer));
}

}  // namespace
}  // namespace kelto::core
