#include "net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/io_thread.h"
#include "net/link.h"
#include "net/tls.h"

namespace kelto::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
// Makes an awaited operation return its error code in a tuple instead of throwing, so that a
// failure can be reported with its stage.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

// Everything one request needs on the network thread; kept alive by its coroutine.
struct PostOp {
  PostOp(asio::io_context& ioc, Endpoint endpoint) : link(ioc), dest(std::move(endpoint)) {}

  Link link;
  Endpoint dest;
  std::optional<Proxy> proxy;
  std::shared_ptr<asio::ssl::context> tlsContext;
  // Holds a reference to link.tcp, so it must stay declared after link in order to be destroyed
  // before it.
  std::optional<asio::ssl::stream<beast::tcp_stream&>> tls;
  http::request<http::string_body> request;
  std::size_t maxBody = 0;
  std::shared_ptr<Waiter<HttpResponse>> waiter;
};

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(PostOp& op, Stream& stream) {
  Link& link = op.link;
  if (!link.enter("write")) co_return link.fail("aborted");
  auto [wec, written] = co_await http::async_write(stream, op.request, kTuple);
  if (wec) co_return link.fail(wec.message());

  if (!link.enter("read")) co_return link.fail("aborted");
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the body is bounded below, by what we choose to read
  auto [hec, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (hec) co_return link.fail(hec.message());

  // Read one byte more than allowed to learn whether the body was cut.
  HttpResponse response;
  response.status = static_cast<int>(parser.get().result_int());
  // With maxBody 100000, wanted is 100001 and the chunks offered are 65536 and then 34465 bytes. A
  // body of exactly 100000 bytes ends through is_done() and is not marked truncated.
  const std::size_t wanted = op.maxBody + 1;
  while (!parser.is_done() && response.body.size() < wanted) {
    const std::size_t old = response.body.size();
    const std::size_t room = std::min(kReadChunk, wanted - old);
    response.body.resize(old + room);
    parser.get().body().data = response.body.data() + old;
    parser.get().body().size = room;
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    // The parser leaves in size the part of the chunk it did not fill: with 65536 offered and
    // 65000 left over, 536 bytes are kept.
    response.body.resize(old + room - parser.get().body().size);
    // need_buffer only says that the chunk is full while the body goes on, so the loop offers
    // another one.
    if (rec && rec != http::error::need_buffer) co_return link.fail(rec.message());
  }
  if (response.body.size() > op.maxBody) {
    response.body.resize(op.maxBody);
    response.truncated = true;
  }
  co_return response;
}

asio::awaitable<Result<HttpResponse>> runPost(std::shared_ptr<PostOp> op) {
  Link& link = op->link;
  const bool tunnel = op->dest.tls();
  Status opened = co_await openLink(link, op->dest, op->proxy, tunnel);
  if (!opened) co_return opened.error();
  if (!op->dest.tls()) co_return co_await exchange(*op, link.tcp);

  if (!link.enter("tls handshake")) co_return link.fail("aborted");
  op->tls.emplace(link.tcp, *op->tlsContext);
  if (Status s = requirePeerName(op->tls->native_handle(), op->dest.host); !s) {
    co_return link.fail("tls: " + s.error().message);
  }
  auto [ec] = co_await op->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) co_return link.fail(tlsFailureText(op->tls->native_handle(), ec));
  co_return co_await exchange(*op, *op->tls);
}

// A CR or LF would end the header line early and begin another one. NUL gets its own search
// because a C string literal ends at it.
bool validHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

HttpClient::HttpClient() : HttpClient(ProxyConfig::fromEnvironment()) {}

HttpClient::HttpClient(ProxyConfig proxies)
    : io_(IoThread::shared()), proxies_(std::move(proxies)) {}

HttpClient::~HttpClient() = default;

// Builds the context for the first https request and shares it afterwards, under a lock because
// post() may run on several threads. A failure is not stored, so the next call tries again.
Result<std::shared_ptr<asio::ssl::context>> HttpClient::tlsContext() {
  std::lock_guard lock(tlsMu_);
  if (!tls_) {
    auto made = makeTlsContext();
    if (!made) return made.error();
    tls_ = std::move(*made);
  }
  return tls_;
}

Result<HttpResponse> HttpClient::post(const Context& ctx, std::string_view url,
                                      const std::vector<HttpHeader>& headers, std::string body,
                                      std::chrono::milliseconds deadline,
                                      std::size_t maxBodyBytes) {
  const auto until = Clock::now() + deadline;
  if (ctx.cancelled()) return kCanceled;
  auto dest = parseEndpoint(url, "http https");
  if (!dest) return dest.error();
  auto proxy = proxies_.proxyFor(*dest);
  if (!proxy) return proxy.error();

  auto op = std::make_shared<PostOp>(io_->context(), std::move(*dest));
  op->proxy = std::move(*proxy);
  op->maxBody = maxBodyBytes;
  op->waiter = std::make_shared<Waiter<HttpResponse>>();
  if (op->dest.tls()) {
    auto tls = tlsContext();
    if (!tls) return tls.error();
    op->tlsContext = std::move(*tls);
  }

  // Plain http through a proxy goes to the proxy with the absolute URI.
  const bool viaProxy = op->proxy && !op->dest.tls();
  auto& req = op->request;
  req.method(http::verb::post);
  req.target(viaProxy ? op->dest.absoluteUri() : op->dest.target);
  req.version(11);
  req.set(http::field::host, op->dest.hostHeader);
  if (viaProxy && !op->proxy->authorization.empty()) {
    req.set(http::field::proxy_authorization, op->proxy->authorization);
  }
  for (const auto& h : headers) {
    if (h.name.empty() || !validHeaderText(h.name) || !validHeaderText(h.value)) {
      return makeError("request: invalid header");
    }
    // set() replaces a field of the same name, so a caller's Host wins over the one above and the
    // last of two equal names remains. Connection is set after this loop and therefore cannot be
    // overridden.
    req.set(h.name, h.value);
  }
  req.set(http::field::connection, "close");
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the assignment.
  req.prepare_payload();

  auto waiter = op->waiter;
  asio::co_spawn(
      io_->context(),
      [op]() -> asio::awaitable<void> { op->waiter->complete(co_await runPost(op)); },
      [waiter](std::exception_ptr e) {
        if (e) waiter->complete(makeError("internal error"));
      });

  auto end = waiter->wait(&ctx, until);
  if (end == Waiter<HttpResponse>::End::done) return waiter->take();
  // The link may only be touched on the network thread, so the abort is posted there; the captured
  // op keeps the link alive until it runs.
  asio::post(io_->context(), [op] { op->link.abort(); });
  return waitError(op->link, end == Waiter<HttpResponse>::End::canceled);
}

Result<HttpResponse> httpPost(const Context& ctx, std::string_view url,
                              const std::vector<HttpHeader>& headers, std::string body,
                              std::chrono::milliseconds deadline, std::size_t maxBodyBytes) {
  HttpClient client;
  return client.post(ctx, url, headers, std::move(body), deadline, maxBodyBytes);
}

}  // namespace kelto::net
