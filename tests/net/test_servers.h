// In-process servers for the network client tests, all on 127.0.0.1: an HTTP server with a
// scripted reply, a WebSocket echo server, a server that accepts and stays silent, and a small
// HTTP proxy (CONNECT tunnels to "signal.test" on loopback, absolute-URI requests answered itself).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace kelto::net::test {

// An io_context on a thread of its own, stopped and joined on destruction.
class ServerThread {
 public:
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  ServerThread();
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Listens on 127.0.0.1 (any free port) and runs `session` for each accepted connection.
  std::uint16_t listen(Session session);
  boost::asio::io_context& context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  std::thread thread_;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpServer {
 public:
  // TLS with `cert` when given.
  explicit HttpServer(const CertAndKey* cert = nullptr);
  ~HttpServer();

  void reply(int status, std::string body);
  void neverAnswer() { neverAnswer_ = true; }
  std::vector<RecordedRequest> requests();
  std::vector<std::string> serverNames();  // SNI of each completed TLS handshake
  std::uint16_t port() const { return port_; }

 private:
  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& stream);

  std::optional<boost::asio::ssl::context> tls_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> serverNames_;
  std::atomic<bool> neverAnswer_{false};
  ServerThread thread_;
  std::uint16_t port_ = 0;
};

class WsEchoServer {
 public:
  // With `echo` false the server completes the handshake and then never reads.
  explicit WsEchoServer(const CertAndKey* cert = nullptr, bool echo = true);
  ~WsEchoServer();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> targets();  // request targets of the handshakes

 private:
  template <class Ws>
  boost::asio::awaitable<void> serve(Ws& ws);

  std::optional<boost::asio::ssl::context> tls_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  bool echo_ = true;
  ServerThread thread_;
  std::uint16_t port_ = 0;
};

// Accepts connections and never reads or writes.
class SilentServer {
 public:
  SilentServer();
  std::uint16_t port() const { return port_; }

 private:
  ServerThread thread_;
  std::uint16_t port_ = 0;
};

class TestProxy {
 public:
  // With `requiredAuthorization`, requests without that Proxy-Authorization get 407.
  explicit TestProxy(std::string requiredAuthorization = "");
  ~TestProxy();
  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests();  // CONNECT and plain requests, in arrival order

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);

  std::string requiredAuthorization_;
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  ServerThread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace kelto::net::test
