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
//
// A relay that fails (no connection to the server, a certificate refused, a broken
// connection), and a connection refused because every slot is taken, is told to the log
// function given at start, from the thread that saw it. A connection that either side closes,
// or that ends because the proxy stops, is not a failure.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/result.h"
#include "base/tls_peer.h"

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

  using Log = std::function<void(const std::string&)>;

  static Result<std::unique_ptr<TlsTurnProxy>> start(Target target, Log log);
  TlsTurnProxy(Private, Target target, Log log)
      : target_(std::move(target)), log_(std::move(log)) {}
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
  // Relays one connection until it ends; an error when it ended by a failure.
  Status relay(int client);
  // A TCP connection to the server, or an invalid descriptor when the proxy stopped first.
  Result<UniqueFd> connectServer(const std::string& serverName);
  // The two sides of one relayed connection, once the TLS handshake is done.
  struct RelayEnds {
    int client;  // the agent's connection
    int server;  // the server's socket, under `ssl`
    SSL* ssl;
    const std::string& serverName;  // "host:port", for the errors
  };
  static constexpr std::size_t kRelayChunk = 16384;
  // Copies both ways until either side closes or the proxy stops.
  Status pump(const RelayEnds& ends);
  // One read from the agent, written whole to the server; and one read from the server,
  // written whole to the agent. Each returns how the relay ended, or none to go on.
  std::optional<Status> toServer(const RelayEnds& ends, std::array<char, kRelayChunk>& buf);
  std::optional<Status> toClient(const RelayEnds& ends, std::array<char, kRelayChunk>& buf);
  Status handshake(SSL* ssl, int server);
  // Waits until fd is ready for `events` or the proxy stops; false when stopping or timed out.
  bool waitFor(int fd, short events, int timeoutMs) const;
  // True once the proxy is being destroyed.
  bool stopping() const;

  Target target_;
  Log log_;
  UniqueSslCtx ctx_;
  UniqueFd listener_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Relay> relays_;  // guarded by mu_
};

}  // namespace kelto::rtc
