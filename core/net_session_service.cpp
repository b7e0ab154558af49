#include "core/net_session_service.h"

#include "base/env.h"
#include "net/http_client.h"
#include "net/url.h"
#include "net/websocket.h"

namespace kelto::core {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCreateDeadline = 12s;
constexpr std::chrono::milliseconds kHandshakeDeadline = 8s;
// A signalling service silent this long (not answering the ping sent halfway) is taken for a
// lost connection, which the session then reconnects.
constexpr std::chrono::milliseconds kSilenceLimit = 30s;
// In bytes: an error body of 100000 is cut to 65536 before parsing, while a success body is passed
// on whole.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

class wsSignalConnection final : public signalConnection {
 public:
  explicit wsSignalConnection(std::unique_ptr<net::WsConnection> ws) : ws_(std::move(ws)) {
    ws_->setReadLimit(kSignalReadLimit);
  }
  Result<std::string> read(const Context& ctx) override { return ws_->read(ctx); }
  Status write(const Context& ctx, std::string_view text,
               std::chrono::milliseconds deadline) override {
    return ws_->writeText(ctx, text, deadline);
  }
  void close() override { ws_->close(); }

 private:
  std::unique_ptr<net::WsConnection> ws_;
};

class netSessionService final : public sessionService {
 public:
  Result<createSessionResp> createSession(const Context& ctx, const std::string& origin) override {
    const Context call = ctx.child();
    net::HttpClient client;  // proxies as the environment says now
    auto reply =
        client.post(call, createSessionURL(origin),
                    {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                    createSessionBody(runtimeOS()), kCreateDeadline, net::kLargeReplyLimit);
    call.cancel();
    if (!reply) return reply.error();
    // A cut-off success reply can't be trusted to hold the full session, so it fails here. A
    // cut-off error reply still goes on to the parser, which gets its status too.
    if (reply->status >= 200 && reply->status <= 299 && reply->truncated) {
      return makeError("invalid server response");
    }
    std::string_view body = reply->body;
    if (reply->status < 200 || reply->status > 299) body = body.substr(0, kErrorBodyLimit);
    auto session = parseCreateSessionReply(reply->status, body);
    // Checked here because dialWS connects to whatever URL it is given, with the token in it.
    if (session && !signallingURLAllowed(origin, session->WSURL)) {
      return makeError("invalid server response");
    }
    return session;
  }

  Result<std::shared_ptr<signalConnection>> dialWS(const Context& ctx, const std::string& url,
                                                   const std::string& token) override {
    // The token travels in the query string, so the resulting URL is itself a secret. If it can't
    // be added, nothing is dialled.
    auto withToken = net::setQueryParam(url, "token", token);
    if (!withToken) return withToken.error();
    auto ws = net::dialWebSocket(ctx, *withToken, kHandshakeDeadline, kSilenceLimit);
    if (!ws) return ws.error();
    return std::shared_ptr<signalConnection>(std::make_shared<wsSignalConnection>(std::move(*ws)));
  }
};

}  // namespace

std::unique_ptr<sessionService> newNetSessionService() {
  return std::make_unique<netSessionService>();
}

}  // namespace kelto::core
