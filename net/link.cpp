/*
 * Opens the TCP connection under a request, directly or through a proxy. openLink() resolves the
 * proxy's name if there is one, else the destination's, tries the addresses in turn and, when a
 * tunnel is wanted, lets connectTunnel() send the CONNECT request and read its reply. Each stage
 * is entered on the Link first, which names the stage in errors and stops the work after an abort.
 */
#include "net/link.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <string_view>

#include "base/fd.h"

namespace kelto::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Status> connectTunnel(Link& link, const Endpoint& dest, const Proxy& proxy) {
  if (!link.enter("proxy connect")) co_return link.fail("aborted");
  http::request<http::empty_body> req{http::verb::connect, dest.authority(), 11};
  req.set(http::field::host, dest.authority());
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, written] = co_await http::async_write(link.tcp, req, kTuple);
  if (wec) co_return link.fail(wec.message());

  ConnectReplyReader reply;
  std::array<char, 2048> buffer{};
  for (;;) {
    auto [rec, read] = co_await link.tcp.async_read_some(asio::buffer(buffer), kTuple);
    if (rec == asio::error::eof) co_return link.fail("end of stream");
    if (rec) co_return link.fail(rec.message());
    // An empty optional means the header is still incomplete, so reading goes on; a header longer
    // than the 2048-byte buffer arrives over several rounds.
    if (auto outcome = reply.feed(std::string_view(buffer.data(), read))) {
      if (!*outcome) co_return link.fail(outcome->error().message);
      break;
    }
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> openLink(Link& link, const Endpoint& dest,
                                 const std::optional<Proxy>& proxy, bool tunnel) {
  const std::string& host = proxy ? proxy->host : dest.host;
  const std::uint16_t port = proxy ? proxy->port : dest.port;

  if (!link.enter("resolve")) co_return link.fail("aborted");
  auto [rec, endpoints] = co_await link.resolver.async_resolve(
      host, std::to_string(port), asio::ip::tcp::resolver::numeric_service, kTuple);
  if (rec) co_return link.fail(rec.message());

  // One address after the other, so that an abort between two attempts is seen at once.
  if (!link.enter(proxy ? "proxy connect" : "connect")) co_return link.fail("aborted");
  // Reported as it stands if the resolver returns no address; otherwise each attempt overwrites
  // it, and the last failure is the one reported.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (link.aborted) co_return link.fail("aborted");
    boost::system::error_code ignored;
    link.tcp.socket().close(ignored);
    // Asio opens sockets without close-on-exec: the socket is opened here and marked before
    // anything else can happen, so no child process started later inherits it.
    link.tcp.socket().open(entry.endpoint().protocol(), cec);
    if (cec) continue;
    if (!setCloseOnExec(link.tcp.socket().native_handle())) {
      // errno is read before close(), which may change it.
      cec.assign(errno, boost::system::system_category());
      link.tcp.socket().close(ignored);
      continue;
    }
    std::tie(cec) = co_await link.tcp.async_connect(entry.endpoint(), kTuple);
    if (!cec) break;
  }
  if (cec) co_return link.fail(cec.message());
  // An abort can arrive after the connect has succeeded but before this coroutine resumes, so the
  // flag is checked again.
  if (link.aborted) co_return link.fail("aborted");
  // The result is not looked at: a connection that keeps Nagle's delay still works.
  link.tcp.socket().set_option(asio::ip::tcp::no_delay(true), cec);

  if (proxy && tunnel) co_return co_await connectTunnel(link, dest, *proxy);
  co_return Status{};
}

}  // namespace kelto::net
