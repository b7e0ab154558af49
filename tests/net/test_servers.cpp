/*
 * Runs small HTTP, WebSocket, silent and proxy servers as coroutines, each server on a single
 * background thread. A constructor hands listen() a session lambda, and the accept loop starts one
 * detached coroutine per connection. Except in the silent server, that coroutine parses a request,
 * records it under the mutex and then answers, echoes or tunnels. The test thread reads copies of
 * the recordings under the same mutex. A socket error ends just the session it occurs in, since
 * kTuple returns it as a value. Destroying a server stops the io_context and joins the thread,
 * which drops sessions still waiting.
 */
#include "test_servers.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kelto::net::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The timer never expires in practice, so the coroutine stays suspended until the io_context is
// destroyed and takes the frames, sockets included, with it.
asio::awaitable<void> waitForever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  // A repeated header keeps only its last value, since each assignment replaces the one before.
  for (const auto& field : req)
    r.headers[lower(std::string(field.name_string()))] = field.value();
  r.body = req.body();
  return r;
}

}  // namespace

ServerThread::ServerThread()
    : thread_([this] {
        // Without the guard run() would return at once, as no listener exists yet and the context
        // would have nothing to do.
        auto work = asio::make_work_guard(ioc_);
        ioc_.run();
      }) {}

ServerThread::~ServerThread() {
  // Stop must come first: the guard keeps run() from returning by itself, so join() alone would
  // wait forever.
  ioc_.stop();
  thread_.join();
}

std::uint16_t ServerThread::listen(Session session) {
  // Port 0 lets the system pick one. The acceptor is already listening when the port is returned,
  // so a client may connect straight away.
  auto acceptor =
      std::make_shared<tcp::acceptor>(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  asio::co_spawn(
      ioc_,
      [acceptor, session]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(kTuple);
          if (ec) co_return;
          asio::co_spawn(acceptor->get_executor(), session(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  return port;
}

// HTTP server

HttpServer::HttpServer(const CertAndKey* cert) {
  if (cert) tls_.emplace(TestPki::serverContext(*cert));
  port_ = thread_.listen([this](tcp::socket socket) -> asio::awaitable<void> {
    if (!tls_) {
      co_await serve(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu_);
      // A client that sent no name is recorded as an empty string, so entries still match
      // completed handshakes one to one.
      serverNames_.push_back(sni ? sni : "");
    }
    co_await serve(stream);
  });
}

// thread_ is declared after the data its sessions use, so it is destroyed first and no session can
// touch a dead mutex or vector.
HttpServer::~HttpServer() = default;

std::vector<std::string> HttpServer::serverNames() {
  std::lock_guard lock(mu_);
  return serverNames_;
}

void HttpServer::reply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<RecordedRequest> HttpServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

template <class Stream>
asio::awaitable<void> HttpServer::serve(Stream& stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
  if (ec) co_return;
  http::response<http::string_body> res;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, so a test that holds the response can already find the
    // request.
    requests_.push_back(record(req));
    res.result(static_cast<unsigned>(status_));
    res.body() = body_;
  }
  if (neverAnswer_) co_await waitForever();
  res.version(11);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, kTuple);
}

// WebSocket echo server

WsEchoServer::WsEchoServer(const CertAndKey* cert, bool echo) : echo_(echo) {
  if (cert) tls_.emplace(TestPki::serverContext(*cert));
  port_ = thread_.listen([this](tcp::socket socket) -> asio::awaitable<void> {
    if (!tls_) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await serve(ws);
      co_return;
    }
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (!ec) co_await serve(ws);
  });
}

WsEchoServer::~WsEchoServer() = default;

std::vector<std::string> WsEchoServer::targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

template <class Ws>
asio::awaitable<void> WsEchoServer::serve(Ws& ws) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [hec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kTuple);
  if (hec) co_return;
  {
    std::lock_guard lock(mu_);
    targets_.push_back(std::string(req.target()));
  }
  // The request was already read above to record its target, so it is passed in; otherwise the
  // accept would wait for another one.
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return;
  // The handshake is complete but nothing more is read, so pings stay unanswered and large writes
  // from the client stall.
  if (!echo_) co_await waitForever();
  ws.read_message_max(64u << 20);
  for (;;) {
    buffer.clear();
    auto [rec, size] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, written] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
  }
}

// Silent server

SilentServer::SilentServer() {
  port_ = thread_.listen([](tcp::socket socket) -> asio::awaitable<void> {
    co_await waitForever();
    socket.close();
  });
}

// Proxy

TestProxy::TestProxy(std::string requiredAuthorization)
    : requiredAuthorization_(std::move(requiredAuthorization)) {
  port_ = thread_.listen([this](tcp::socket socket) { return serve(std::move(socket)); });
}

TestProxy::~TestProxy() = default;

std::vector<RecordedRequest> TestProxy::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

namespace {

// Copies one direction until end of stream or an error, then closes only the sending side of `to`,
// so the opposite direction can still deliver its remaining bytes.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> data;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(data.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> answer(tcp::socket& socket, http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(socket, res, kTuple);
}

}  // namespace

asio::awaitable<void> TestProxy::serve(tcp::socket client) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(client, buffer, req, kTuple);
  if (ec) co_return;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(record(req));
  }
  // A missing header reads as an empty value and fails the comparison. The request is recorded
  // above even when it ends in 407.
  if (!requiredAuthorization_.empty() &&
      req[http::field::proxy_authorization] != requiredAuthorization_) {
    co_await answer(client, http::status::proxy_authentication_required, "");
    co_return;
  }
  if (req.method() != http::verb::connect) {
    co_await answer(client, http::status::ok, "answered by the proxy");
    co_return;
  }
  // Tunnels go only to "signal.test", which lives on loopback.
  const std::string target(req.target());
  // For "signal.test:8443" the colon is at index 11, leaving the host in front of it and 8443 as
  // the port.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || target.substr(0, colon) != "signal.test") {
    co_await answer(client, http::status::bad_gateway, "");
    co_return;
  }
  tcp::socket upstream(client.get_executor());
  const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
  auto [cec] = co_await upstream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (cec) {
    co_await answer(client, http::status::bad_gateway, "");
    co_return;
  }
  // Sent raw rather than through answer(), which would add Content-Length and Connection headers;
  // tunnel bytes follow right after the blank line.
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(kEstablished), kTuple);
  // Waits for both directions. Neither pump throws on a socket error, so one ending does not
  // cancel the other.
  co_await (pump(client, upstream) && pump(upstream, client));
}

}  // namespace kelto::net::test
