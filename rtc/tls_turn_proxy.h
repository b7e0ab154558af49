// TURN over TLS ("turns:") for the ICE agent. libnice speaks TURN over TCP but has no real
// TLS client, so the agent is pointed at a loopback port of ours instead, and each of its
// connections is carried to the TURN server through a TLS connection that we own: the
// server's certificate is verified against the system trust store (OpenSSL's default paths,
// which honour SSL_CERT_FILE and SSL_CERT_DIR) and must name the host of the URL.
//
// One thread accepts the agent's connections; one thread per connection relays it, at most
// kMaxRelays at once. A relay's slot is given back when its connection ends (the accepting
// thread joins the finished relay before it counts), so connections that come and go never use
// the proxy up. Everything stops and is joined when the proxy is destroyed.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/result.h"

namespace kelto::rtc {

class TlsTurnProxy {
  // Lets create() use make_unique while nothing else constructs one.
  struct Private {
    explicit Private() = default;
  };

 public:
  struct Target {
    std::string host;     // as written in the URL: the name the certificate must carry
    std::string address;  // numeric address to connect to
    std::uint16_t port = 0;
  };

  static constexpr std::chrono::seconds kConnectTimeout{10};
  // Connections relayed at once: the agent needs a few; more is abuse, and further ones are
  // closed as they come until a relay ends.
  static constexpr std::size_t kMaxRelays = 16;

  static Result<std::unique_ptr<TlsTurnProxy>> start(Target target);
  TlsTurnProxy(Private, Target target) : target_(std::move(target)) {}
  ~TlsTurnProxy();
  TlsTurnProxy(const TlsTurnProxy&) = delete;
  TlsTurnProxy& operator=(const TlsTurnProxy&) = delete;

  // The loopback port the ICE agent connects to.
  std::uint16_t port() const { return port_; }
  // Connections being relayed (their relay not yet ended).
  std::size_t activeRelays();

 private:
  Status init();
  struct Relay {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  // Joins and forgets the relays that have ended (under mu_).
  void reapFinished();
  void relay(int client);
  // Waits until fd is ready for `events` or the proxy stops; false when stopping or timed out.
  bool waitFor(int fd, short events, int timeoutMs) const;

  struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  Target target_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Relay> relays_;  // guarded by mu_
};

}  // namespace kelto::rtc
