// Blocking WebSocket client over plain TCP or verified TLS, with proxies from the environment.
// One thread may read while another writes; close() from any thread ends both.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/proxy.h"

namespace kelto::net {

class IoThread;
struct WsState;

class WsConnection {
 public:
  WsConnection(std::shared_ptr<IoThread> io, std::shared_ptr<WsState> state);
  ~WsConnection();  // closes the connection
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Largest message that read() accepts; a larger one is a read error (default 16 MiB).
  void setReadLimit(std::size_t bytes);

  // The next data message. Cancelling `ctx` closes the connection and returns kCanceled.
  // One reader at a time.
  Result<std::string> read(const Context& ctx);

  // Sends one text message. When `deadline` passes first the connection is closed, since a
  // half-written message leaves it unusable, and so it is when `ctx` is cancelled first, which
  // returns kCanceled at once. Several threads may write: their messages go out one at a time.
  Status writeText(const Context& ctx, std::string_view message,
                   std::chrono::milliseconds deadline);

  // Closes the connection at once (no closing handshake); blocked calls return with an error.
  void close();

 private:
  std::shared_ptr<IoThread> io_;
  std::shared_ptr<WsState> state_;
};

// Opens a ws:// or wss:// URL as given (no subprotocol, no extra headers). The whole dial
// (resolve, connect, proxy tunnel, TLS and WebSocket handshakes) must finish within
// `handshakeTimeout`. Proxies come from the environment as it is now. The connection must
// outlive every call made on it (a reader task and a closer share it, e.g. in a shared_ptr).
// With a non-zero `idleTimeout` a silent peer is detected: one that has sent nothing (not even
// a pong) for half of it is pinged, and when all of it passes the connection fails and a
// blocked read returns an error, so a half-open connection does not wait forever.
Result<std::unique_ptr<WsConnection>> dialWebSocket(
    const Context& ctx, std::string_view url, std::chrono::milliseconds handshakeTimeout,
    std::chrono::milliseconds idleTimeout = std::chrono::milliseconds(0));
Result<std::unique_ptr<WsConnection>> dialWebSocket(
    const Context& ctx, std::string_view url, std::chrono::milliseconds handshakeTimeout,
    const ProxyConfig& proxies,
    std::chrono::milliseconds idleTimeout = std::chrono::milliseconds(0));

}  // namespace kelto::net
