#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>

#include "net/io_thread.h"
#include "net/link.h"
#include "net/tls.h"

namespace kelto::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Makes co_await return the error code in a tuple instead of throwing it, so runDial can turn it
// into a Status.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDefaultReadLimit = 16u << 20;
constexpr std::size_t kKeptReadBuffer = 64u << 10;
}  // namespace

// The connection and its streams. The streams are used on the network thread only.
struct WsState {
  WsState(asio::io_context& ioc, Endpoint endpoint) : link(ioc), dest(std::move(endpoint)) {}

  // The two streams have different types, so the callable must be generic. Call this only after
  // runDial has created one of them; with neither set, the plain branch would dereference an empty
  // optional.
  template <class F>
  void withStream(F&& f) {
    if (secure) {
      f(*secure);
    } else {
      f(*plain);
    }
  }

  // Runs on the network thread. It sets the flag itself because dialWebSocket posts it directly,
  // without going through close().
  void shutdown() {
    closed = true;
    link.abort();
  }

  // Must stay ahead of the streams: they refer to link.tcp, and members are destroyed in reverse
  // order, so the streams go first.
  Link link;
  Endpoint dest;
  std::optional<Proxy> proxy;
  std::shared_ptr<asio::ssl::context> tlsContext;
  // At most one of the two is set; dest.tls() decides which.
  std::optional<websocket::stream<beast::tcp_stream&>> plain;
  std::optional<websocket::stream<asio::ssl::stream<beast::tcp_stream&>>> secure;

  std::chrono::milliseconds idleTimeout{0};
  // This flag and readLimit are atomic because caller threads touch them. The reading flag, the
  // buffer and the write queue have no lock and belong to the network thread.
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> readLimit{kDefaultReadLimit};
  bool reading = false;
  beast::flat_buffer readBuffer;
  // Messages written one at a time, in the order the callers handed them over (IO thread).
  struct Write {
    std::string text;
    std::function<void(Status)> done;
  };
  // A write in progress points into the front entry's text. A deque keeps references to its
  // elements valid on push_back, which a vector would not.
  std::deque<Write> writes;
};

namespace {

// The handshake's time limit is the caller's. Once open, a peer that has sent nothing for half
// the idle time-out is pinged, and one still silent when it ends fails the pending read. The
// timer is armed when the handshake completes, so this is set before it.
template <class Ws>
void setUp(Ws& ws, std::chrono::milliseconds idleTimeout) {
  // Starts with no limits and no pings, and stays so for a zero idleTimeout. With 30 s, a silent
  // peer is pinged after 15 s and the stream fails at 30 s.
  websocket::stream_base::timeout limits{websocket::stream_base::none(),
                                         websocket::stream_base::none(), false};
  if (idleTimeout.count() > 0) {
    limits.idle_timeout = idleTimeout;
    limits.keep_alive_pings = true;
  }
  ws.set_option(limits);
}

// Writes the first queued message, then the next one when it is done (IO thread).
void writeNext(const std::shared_ptr<WsState>& st) {
  // Needs a non-empty queue and no write in progress, since a Beast stream allows one write at a
  // time. The entry stays at the front until its handler runs, which keeps the buffer alive.
  st->withStream([&](auto& ws) {
    ws.text(true);
    ws.async_write(asio::buffer(st->writes.front().text), [st](beast::error_code ec, std::size_t) {
      auto w = std::move(st->writes.front());
      st->writes.pop_front();
      w.done(ec ? Status(makeError("write: " + ec.message())) : Status{});
      if (st->writes.empty()) return;
      // A write can still succeed after the connection was marked closed. No further one is
      // started then, and the remaining entries fail below.
      if (!ec && !st->closed) {
        writeNext(st);
        return;
      }
      // A failed write leaves the stream unusable: the rest fail with it.
      for (auto& rest : std::exchange(st->writes, {}))
        rest.done(makeError("write: connection closed"));
    });
  });
}

asio::awaitable<Status> runDial(std::shared_ptr<WsState> st) {
  Link& link = st->link;
  Status opened = co_await openLink(link, st->dest, st->proxy, true);
  if (!opened) co_return opened.error();

  websocket::response_type response;
  beast::error_code ec;
  if (st->dest.tls()) {
    if (!link.enter("tls handshake")) co_return link.fail("aborted");
    st->secure.emplace(link.tcp, *st->tlsContext);
    SSL* ssl = st->secure->next_layer().native_handle();
    if (Status s = requirePeerName(ssl, st->dest.host); !s) {
      co_return link.fail("tls: " + s.error().message);
    }
    std::tie(ec) =
        co_await st->secure->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (ec) co_return link.fail(tlsFailureText(ssl, ec));
    setUp(*st->secure, st->idleTimeout);
    if (!link.enter("websocket handshake")) co_return link.fail("aborted");
    std::tie(ec) = co_await st->secure->async_handshake(response, st->dest.hostHeader,
                                                        st->dest.target, kTuple);
  } else {
    st->plain.emplace(link.tcp);
    setUp(*st->plain, st->idleTimeout);
    if (!link.enter("websocket handshake")) co_return link.fail("aborted");
    std::tie(ec) =
        co_await st->plain->async_handshake(response, st->dest.hostHeader, st->dest.target, kTuple);
  }
  if (ec) {
    if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
      co_return link.fail("status " + std::to_string(response.result_int()));
    }
    co_return link.fail(ec.message());
  }
  co_return Status{};
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<IoThread> io, std::shared_ptr<WsState> state)
    : io_(std::move(io)), state_(std::move(state)) {}

WsConnection::~WsConnection() {
  // The posted shutdown has its own reference to the state, so it may run after this object is
  // gone.
  close();
}

void WsConnection::setReadLimit(std::size_t bytes) {
  state_->readLimit = bytes;
}

void WsConnection::close() {
  // The exchange lets just the first call post a shutdown. The flag is set at once, so new reads
  // and writes are refused even before the network thread gets to the abort.
  if (state_->closed.exchange(true)) return;
  asio::post(io_->context(), [st = state_] { st->shutdown(); });
}

Result<std::string> WsConnection::read(const Context& ctx) {
  if (state_->closed) return makeError("read: connection closed");
  auto waiter = std::make_shared<Waiter<std::string>>();
  asio::post(io_->context(), [st = state_, waiter] {
    // Tested again because the connection may have closed after the caller's check. A second
    // reader gets the same error, as the stream allows one pending read.
    if (st->closed || st->reading) {
      waiter->complete(makeError("read: connection closed"));
      return;
    }
    st->reading = true;
    st->readBuffer.clear();
    st->withStream([&](auto& ws) {
      // Applied at the start of each read, so a new limit does not affect one already pending.
      ws.read_message_max(st->readLimit.load());
      ws.async_read(st->readBuffer, [st, waiter](beast::error_code ec, std::size_t) {
        st->reading = false;
        if (ec) {
          waiter->complete(makeError("read: " + ec.message()));
          return;
        }
        const auto data = st->readBuffer.cdata();
        waiter->complete(std::string(static_cast<const char*>(data.data()), data.size()));
        // Do not keep the memory of one large message for the life of the connection.
        if (st->readBuffer.capacity() > kKeptReadBuffer) {
          // shrink_to_fit keeps room for the readable bytes, so the buffer must be emptied first
          // to give the memory back.
          st->readBuffer.clear();
          st->readBuffer.shrink_to_fit();
        }
      });
    });
  });
  if (waiter->wait(&ctx, std::nullopt) == Waiter<std::string>::End::done) return waiter->take();
  // No deadline was passed, so this is a cancellation. The pending read would otherwise stay
  // active and take the next message for a caller that has left.
  close();
  return kCanceled;
}

Status WsConnection::writeText(const Context& ctx, std::string_view message,
                               std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  if (ctx.cancelled()) return kCanceled;
  if (state_->closed) return makeError("write: connection closed");
  struct Done {};
  auto waiter = std::make_shared<Waiter<Done>>();
  auto done = [waiter](Status s) {
    if (s) {
      waiter->complete(Done{});
    } else {
      waiter->complete(s.error());
    }
  };
  asio::post(io_->context(),
             [st = state_, w = WsState::Write{std::string(message), done}]() mutable {
               if (st->closed) {
                 w.done(makeError("write: connection closed"));
                 return;
               }
               st->writes.push_back(std::move(w));
               if (st->writes.size() == 1) writeNext(st);
             });
  auto end = waiter->wait(&ctx, until);
  if (end == Waiter<Done>::End::done) {
    auto result = waiter->take();
    if (result) return {};
    // A write queued behind one that was cancelled ends when that one closes the connection:
    // with its own context cancelled too, it ends as cancelled, not as a failure of its own.
    if (ctx.cancelled()) return kCanceled;
    return result.error();
  }
  // Closing aborts the write on the network thread: a peer that stopped reading holds nothing.
  close();
  if (end == Waiter<Done>::End::canceled) return kCanceled;
  return makeError("write: timed out");
}

Result<std::unique_ptr<WsConnection>> dialWebSocket(const Context& ctx, std::string_view url,
                                                    std::chrono::milliseconds handshakeTimeout,
                                                    std::chrono::milliseconds idleTimeout) {
  return dialWebSocket(ctx, url, handshakeTimeout, ProxyConfig::fromEnvironment(), idleTimeout);
}

Result<std::unique_ptr<WsConnection>> dialWebSocket(const Context& ctx, std::string_view url,
                                                    std::chrono::milliseconds handshakeTimeout,
                                                    const ProxyConfig& proxies,
                                                    std::chrono::milliseconds idleTimeout) {
  // Taken before parsing and proxy selection, so those count against the limit as well.
  const auto until = Clock::now() + handshakeTimeout;
  if (ctx.cancelled()) return kCanceled;
  auto dest = parseEndpoint(url, "ws wss");
  if (!dest) return dest.error();
  auto proxy = proxies.proxyFor(*dest);
  if (!proxy) return proxy.error();

  auto io = IoThread::shared();
  auto st = std::make_shared<WsState>(io->context(), std::move(*dest));
  st->proxy = std::move(*proxy);
  st->idleTimeout = idleTimeout;
  if (st->dest.tls()) {
    auto tls = makeTlsContext();
    if (!tls) return tls.error();
    st->tlsContext = std::move(*tls);
  }

  auto waiter = std::make_shared<Waiter<std::monostate>>();
  asio::co_spawn(
      io->context(),
      [st, waiter]() -> asio::awaitable<void> {
        Status s = co_await runDial(st);
        waiter->complete(s ? Result<std::monostate>(std::monostate{})
                           : Result<std::monostate>(s.error()));
      },
      [waiter](std::exception_ptr e) {
        // Without this, an exception in the coroutine would leave the caller waiting until its
        // deadline.
        if (e) waiter->complete(makeError("internal error"));
      });

  auto end = waiter->wait(&ctx, until);
  if (end == Waiter<std::monostate>::End::done) {
    auto result = waiter->take();
    if (result) return std::make_unique<WsConnection>(std::move(io), std::move(st));
    asio::post(io->context(), [st] { st->shutdown(); });
    return result.error();
  }
  // runDial may still be suspended on this state. The abort is posted because the streams belong
  // to the network thread, and the coroutine's own reference keeps the state alive until it ends.
  asio::post(io->context(), [st] { st->shutdown(); });
  return waitError(st->link, end == Waiter<std::monostate>::End::canceled);
}

}  // namespace kelto::net
