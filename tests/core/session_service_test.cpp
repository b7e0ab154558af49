/*
 * Checks the request that opens a session, the rule for which signalling addresses are accepted,
 * and the reading of the service's reply. The functions under test take plain strings and a status
 * code, so no network is involved and the tests share no state. The last two run tables of cases.
 */
#include "core/session_service.h"

#include <gtest/gtest.h>

namespace kelto::core {
namespace {

TEST(SessionService, RequestShape) {
  EXPECT_EQ(createSessionBody("darwin/amd64"),
            R"({"client_name":"Kelto Desk Desktop","os":"darwin/amd64"})");
  // The trailing slashes go before the path is added, so the three here do not turn into empty
  // path segments.
  EXPECT_EQ(createSessionURL("https://s.example///"), "https://s.example/api/v1/sessions");
  EXPECT_EQ(createSessionURL("http://127.0.0.1:8790"), "http://127.0.0.1:8790/api/v1/sessions");
}

// The session token travels in the WebSocket address: never in the clear from a service
// reached over HTTPS.
TEST(SessionService, SignallingURLScheme) {
  struct Case {
    const char* origin;
    const char* ws;
    bool allowed;
  };
  // The scheme is compared without regard to case. An HTTPS origin accepts only wss here, while a
  // plain HTTP origin takes ws or wss but not file.
  const Case cases[] = {
      {"https://s.example", "wss://s.example/ws", true},
      {"HTTPS://s.example", "WSS://s.example/ws", true},
      {"https://s.example", "ws://s.example/ws", false},
      {"https://s.example", "http://s.example/ws", false},
      {"https://s.example", "wss", false},
      {"http://127.0.0.1:8790", "ws://127.0.0.1:8790/ws", true},
      {"http://127.0.0.1:8790", "wss://127.0.0.1:8790/ws", true},
      {"http://127.0.0.1:8790", "file:///etc/passwd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(signallingURLAllowed(c.origin, c.ws), c.allowed) << c.origin << " " << c.ws;
}

TEST(SessionService, ReplyInterpretation) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  const std::string good =
      R"({"code":"123456789","token":"t","ws_url":"wss://s/ws","ui_token":"u","ui_url":"x",)"
      R"("ice_servers":[{"urls":["stun:s:3478"]},{"urls":["turn:s:3478"],"username":"a","credential":"b"}],"extra":1})";
  // The status is judged before the body: 302 with a good body is still an error and quotes that
  // body. Text after the JSON value is ignored, an error body is trimmed, and an empty one leaves
  // out the colon.
  const Case cases[] = {
      {200, good, ""},
      {201, good + " trailing data", ""},
      {200, R"({"code":"1","token":"t"})", "invalid server response"},
      {200, R"({"code":"","token":"t","ws_url":"w"})", "invalid server response"},
      {200, R"({"code":"1","token":"t","ws_url":"w","ice_servers":"stun:x"})",
       "invalid server response"},
      {200, "<html>", "invalid server response"},
      {503, "  busy \n", "create session failed (status 503): busy"},
      {404, "", "create session failed (status 404)"},
      {302, good, "create session failed (status 302): " + good},
  };
  for (const auto& c : cases) {
    auto r = parseCreateSessionReply(c.status, c.body);
    if (c.error.empty()) {
      // Must stop the test on an error, because the lines below read the value through r.
      ASSERT_TRUE(r.ok()) << c.body;
      EXPECT_EQ(r->Code, "123456789");
      EXPECT_EQ(r->WSURL, "wss://s/ws");
      ASSERT_EQ(r->ICEServers.size(), 2u);
      EXPECT_EQ(r->ICEServers[1].Credential, "b");
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace kelto::core
