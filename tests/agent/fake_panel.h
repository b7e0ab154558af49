// A management panel on 127.0.0.1 for the device agent tests: it records every request and
// answers from replies scripted per path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::core::test {

struct PanelRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct PanelReply {
  int status = 200;
  std::string body;
};

class FakePanel {
 public:
  FakePanel();
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // The next reply for `path`; when none is queued, the path's standing reply (404 if unset).
  void queue(const std::string& path, PanelReply reply);
  void setReply(const std::string& path, PanelReply reply);

  std::vector<PanelRequest> requests();
  std::vector<PanelRequest> requestsTo(const std::string& path);
  std::size_t count();
  // True once at least `n` requests have arrived, false after `timeout`.
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  PanelReply take(const std::string& path);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::map<std::string, std::deque<PanelReply>> queued_;
  std::map<std::string, PanelReply> standing_;
  std::vector<PanelRequest> requests_;
  std::thread thread_;
};

}  // namespace kelto::core::test
