/*
 * Runs a small HTTP server on its own thread for tests that need a panel to talk to. The
 * constructor opens the port and starts acceptLoop, which hands each connection to serve; serve
 * reads one request, takes a scripted reply, records the request and answers. The test's thread
 * and the server's thread share the reply tables and the request list, all guarded by mu_.
 * waitForCount sleeps on arrived_, which serve signals after recording.
 */
#include "fake_panel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/utf8.h"

namespace kelto::core::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so the coroutines end
// quietly on them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

FakePanel::FakePanel() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

FakePanel::~FakePanel() {
  // stop() makes run() return even while an accept is pending; without it join() would wait
  // forever.
  ioc_.stop();
  thread_.join();
}

std::string FakePanel::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakePanel::queue(const std::string& path, PanelReply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(reply));
}

void FakePanel::setReply(const std::string& path, PanelReply reply) {
  std::lock_guard lock(mu_);
  standing_[path] = std::move(reply);
}

std::vector<PanelRequest> FakePanel::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<PanelRequest> FakePanel::requestsTo(const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<PanelRequest> out;
  for (const auto& r : requests_) {
    if (r.target == path) out.push_back(r);
  }
  return out;
}

std::size_t FakePanel::count() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakePanel::waitForCount(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

PanelReply FakePanel::take(const std::string& path) {
  std::lock_guard lock(mu_);
  // A queued reply is used once, a standing one is copied and stays. The caller must not hold mu_,
  // which is locked here.
  auto& q = queued_[path];
  if (!q.empty()) {
    PanelReply r = std::move(q.front());
    q.pop_front();
    return r;
  }
  auto it = standing_.find(path);
  return it != standing_.end() ? it->second : PanelReply{404, "not found"};
}

asio::awaitable<void> FakePanel::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakePanel::serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(socket, buffer, req, kTuple);
  if (rec) co_return;

  PanelRequest recorded{
      std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name)
      c = utf8::asciiLower(c);
    // A repeated header keeps its last value.
    recorded.headers[name] = std::string(field.value());
  }
  const PanelReply reply = take(recorded.target);
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is written, so a client that has its answer finds its request in
    // requests().
    requests_.push_back(std::move(recorded));
  }
  arrived_.notify_all();

  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = reply.body;
  res.prepare_payload();
  co_await http::async_write(socket, res, kTuple);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace kelto::core::test
