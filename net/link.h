// Internal pieces shared by the HTTP and WebSocket clients: the hand-over of a result from the
// network thread to the blocked caller, and the opening of a TCP connection (direct or through
// an HTTP CONNECT tunnel).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/proxy.h"
#include "net/url.h"

namespace kelto::net {

using Clock = std::chrono::steady_clock;

// Carries one result from the network thread to a caller that waits for it, for its context,
// or for its deadline, whichever comes first.
template <class T>
class Waiter {
 public:
  enum class End { done, canceled, timedOut };

  // Called on the network thread; only the first result counts.
  void complete(Result<T> result) {
    std::lock_guard lock(mu_);
    if (!result_) result_.emplace(std::move(result));
    cv_.notify_all();
  }

  End wait(const Context* ctx, std::optional<Clock::time_point> deadline) {
    std::optional<OnCancel> hook;
    if (ctx)
      hook.emplace(*ctx, [this] {
        std::lock_guard lock(mu_);
        canceled_ = true;
        cv_.notify_all();
      });
    std::unique_lock lock(mu_);
    auto ready = [this] { return result_.has_value() || canceled_; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return End::timedOut;
    } else {
      cv_.wait(lock, ready);
    }
    return result_ ? End::done : End::canceled;
  }

  Result<T> take() {
    std::lock_guard lock(mu_);
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> result_;
  bool canceled_ = false;
};

// One TCP connection in the making, with the stage it has reached. Everything but `stage` is
// used on the network thread only.
struct Link {
  explicit Link(boost::asio::io_context& ioc) : resolver(ioc), tcp(ioc) {}

  // Stops whatever is under way; later stages fail at once.
  void abort() {
    aborted = true;
    resolver.cancel();
    tcp.close();
  }

  // Enters a stage unless the link was aborted meanwhile.
  bool enter(const char* name) {
    stage.store(name);
    return !aborted;
  }

  Error fail(const std::string& text) const {
    return makeError(std::string(stage.load()) + ": " + text);
  }

  boost::asio::ip::tcp::resolver resolver;
  boost::beast::tcp_stream tcp;
  std::atomic<const char*> stage{"resolve"};
  bool aborted = false;
};

// The error a caller returns when it stops waiting.
inline Error waitError(const Link& link, bool canceled) {
  return canceled ? kCanceled : link.fail("timed out");
}

// Resolves and connects to `dest`, or to `proxy` when there is one. With `tunnel`, asks the
// proxy to open a CONNECT tunnel to `dest`.
boost::asio::awaitable<Status> openLink(Link& link, const Endpoint& dest,
                                        const std::optional<Proxy>& proxy, bool tunnel);

}  // namespace kelto::net
