// The signalling service as sessions see it: creating a session, and the session's WebSocket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/ice_server.h"

namespace kelto::core {

struct createSessionResp {
  std::string Code;
  std::string Token;
  std::string UIToken;
  std::string UIURL;
  std::string WSURL;
  std::vector<iceServer> ICEServers;
};

// The request body: {"client_name":"Kelto Desk Desktop","os":<os>}.
std::string createSessionBody(const std::string& os);
// "<origin without trailing slashes>/api/v1/sessions".
std::string createSessionURL(std::string_view origin);
// Interprets the service's reply to the creation request.
Result<createSessionResp> parseCreateSessionReply(int status, std::string_view body);
// Whether the WebSocket address a service reached at `origin` names may carry the session
// token: a service reached over HTTPS must name a wss: address (the token is a secret).
bool signallingURLAllowed(std::string_view origin, std::string_view wsURL);

// One open signalling WebSocket. read is called by one reader task; write and close may be
// called from other threads, and close ends a blocked read.
class signalConnection {
 public:
  virtual ~signalConnection() = default;
  // The next text message (at most 6 MiB), or an error when the connection failed.
  virtual Result<std::string> read(const Context& ctx) = 0;
  // Sends one text message within `deadline`; cancelling `ctx` aborts it at once (kCanceled).
  // A write that does not complete leaves the connection closed.
  virtual Status write(const Context& ctx, std::string_view text,
                       std::chrono::milliseconds deadline) = 0;
  virtual void close() = 0;
};

class sessionService {
 public:
  virtual ~sessionService() = default;
  virtual Result<createSessionResp> createSession(const Context& ctx,
                                                  const std::string& origin) = 0;
  virtual Result<std::shared_ptr<signalConnection>> dialWS(const Context& ctx,
                                                           const std::string& url,
                                                           const std::string& token) = 0;
};

inline constexpr std::size_t kSignalReadLimit = 6 * 1024 * 1024;

}  // namespace kelto::core
