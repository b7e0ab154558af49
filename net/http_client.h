// Blocking HTTP/1.1 POST over plain TCP or verified TLS, with proxies from the environment,
// a deadline per request, cancellation by context and a bounded reply body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/proxy.h"

namespace boost::asio::ssl {
class context;
}

namespace kelto::net {

class IoThread;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  int status = 0;
  std::string body;        // at most the requested number of bytes
  bool truncated = false;  // the reply had more body than was read
};

// A reply size that no sensible JSON reply of our services reaches.
inline constexpr std::size_t kLargeReplyLimit = 16u << 20;

class HttpClient {
 public:
  // Proxies from the environment as it is now; TLS peers checked against the system trust store.
  HttpClient();
  explicit HttpClient(ProxyConfig proxies);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `body` to an http:// or https:// URL and reads the reply, reading at most
  // `maxBodyBytes` of its body. Fails with kCanceled when `ctx` is cancelled, and with
  // "<stage>: timed out" when `deadline` passes first; other errors also name their stage
  // ("url", "proxy", "resolve", "connect", "proxy connect", "tls handshake", "write", "read").
  // A reply of any status is a success. Safe to call from several threads at once.
  Result<HttpResponse> post(const Context& ctx, std::string_view url,
                            const std::vector<HttpHeader>& headers, std::string body,
                            std::chrono::milliseconds deadline, std::size_t maxBodyBytes);

 private:
  Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext();

  std::shared_ptr<IoThread> io_;
  ProxyConfig proxies_;
  std::mutex tlsMu_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// One request with a client of its own (proxies read from the environment now).
Result<HttpResponse> httpPost(const Context& ctx, std::string_view url,
                              const std::vector<HttpHeader>& headers, std::string body,
                              std::chrono::milliseconds deadline, std::size_t maxBodyBytes);

}  // namespace kelto::net
