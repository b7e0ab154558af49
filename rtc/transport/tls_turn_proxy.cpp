/*
 * Bridges plain TCP connections on a loopback port to a remote server over TLS. start() prepares
 * the TLS context, a stop pipe and the listener, then launches a thread running acceptLoop(),
 * which gives each accepted connection its own thread in relay(). There connectServer() and
 * handshake() run in turn under time limits, and pump() then copies bytes both ways. The relay
 * list is shared under mu_. The stop pipe ends the waits: the destructor closes its write end, and
 * code whose wait failed asks stopping() whether that was a shutdown or a real failure.
 */
#include "rtc/transport/tls_turn_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/errno_error.h"
#include "base/pipe.h"
#include "base/socket.h"

namespace kelto::rtc {
namespace {

// A numeric IPv4 or IPv6 address with its port, as connect() takes it.
struct SocketAddress {
  // Large enough for either address family; length records how much of it connect() should read.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Parses only and resolves nothing, so a host name gives nullopt. IPv4 is tried first, then IPv6,
// and the family, port and length are filled in only once the text has parsed.
std::optional<SocketAddress> numericAddress(const std::string& address, std::uint16_t port) {
  SocketAddress a;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
             inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return a;
}

// How long a write to the agent's connection waits for room before the relay gives up.
constexpr std::chrono::seconds kClientWriteWait{10};

// Why an OpenSSL call failed with `sslError` (SSL_get_error's): OpenSSL's reason when it queued
// one, else the system's for a failed system call (errno cleared before the OpenSSL call).
std::string sslErrorText(int sslError) {
  // Peeking leaves the error queued, so the relay paths clear the queue before each handshake,
  // read or write; otherwise an old error would be reported as the cause of a new one.
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    return text.data();
  }
  if (sslError == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
  return "the connection was closed";
}

}  // namespace

// The accepting thread starts last, once init() has set everything it uses. It holds a raw
// pointer, which stays valid because the object lives on the heap and its destructor joins the
// thread.
Result<std::unique_ptr<TlsTurnProxy>> TlsTurnProxy::start(Target target, Log log) {
  auto p = std::make_unique<TlsTurnProxy>(Private{}, std::move(target), std::move(log));
  if (auto s = p->init(); !s) return s.error();
  try {
    p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    return makeError(std::string("cannot start the tls proxy thread: ") + e.what());
  }
  return p;
}

// May return early at any step: the destructor copes with a missing pipe and a thread that never
// started.
Status TlsTurnProxy::init() {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return makeError("cannot create tls context");
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  // A server's request to renegotiate is refused (a no_renegotiation alert).
  SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) return makeError("no trust store");
  // With no callback given, a certificate chain that does not verify makes the handshake itself
  // fail.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);

  // Nothing is written to this pipe. Closing its write end makes the read end report a hangup from
  // then on, so one close wakes all the pollers, and threads that poll later see it too.
  auto stop = makePipe(PipeMode::kNonBlocking);
  if (!stop) return makeError("cannot create pipe: " + stop.error().message);
  stopRead_ = std::move(stop->read);
  stopWrite_ = std::move(stop->write);

  auto listener = openSocket(AF_INET, SOCK_STREAM, SocketMode::kBlocking);
  if (!listener) return makeError("cannot create listener: " + listener.error().message);
  listener_ = std::move(*listener);
  // The port stays 0, so the kernel picks a free one; getsockname() then reads it back for port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.get(), 8) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !setNonBlocking(listener_.get())) {
    return makeError("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  return {};
}

// The order matters: the stop signal comes first, or the joins could wait forever. The acceptor is
// joined before the list is taken, so no relay can be added afterwards. Swapping a std::list keeps
// its nodes in place, so the references held by running relay threads stay valid.
TlsTurnProxy::~TlsTurnProxy() {
  if (stopWrite_.valid()) stopWrite_.reset();  // wakes every waiting thread
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Relay> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (auto& r : relays)
    r.thread.join();
}

// Finished relays are reaped first, so the count leaves out those that have already marked
// themselves done.
std::size_t TlsTurnProxy::activeRelays() {
  std::lock_guard lock(mu_);
  reapFinished();
  return relays_.size();
}

void TlsTurnProxy::reapFinished() {
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (!it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();  // it has ended its work: the join does not wait
    it = relays_.erase(it);
  }
}

// A stop wins over a ready descriptor. True can also mean an error or hangup on fd, which poll
// reports unasked; the caller's next call on the descriptor brings it to light. False covers a
// stop, a timeout and a failed or interrupted poll alike, hence the stopping() checks after it.
bool TlsTurnProxy::waitFor(int fd, short events, int timeoutMs) const {
  std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{stopRead_.get(), POLLIN, 0}};
  int n = poll(p.data(), p.size(), timeoutMs);
  if (n <= 0 || p[1].revents != 0) return false;
  return true;
}

void TlsTurnProxy::acceptLoop() {
  for (;;) {
    if (!waitFor(listener_.get(), POLLIN, -1)) {
      if (stopping()) return;
      continue;  // interrupted
    }
    auto accepted = acceptSocket(listener_.get(), SocketMode::kNonBlocking);
    if (!accepted) {
      // A connection that went away before it was taken, or no descriptor left. In the second
      // case the listener stays readable: a pause keeps this loop from spinning.
      log_("turns " + target_.host + ":" + std::to_string(target_.port) + ": " +
           accepted.error().message);
      // poll ignores a negative descriptor, so this sleeps for up to 100 ms yet wakes at once on a
      // stop. waitFor() cannot return true here, which leaves the decision to stopping().
      if (!waitFor(-1, 0, 100) && stopping()) return;
      continue;
    }
    UniqueFd client = std::move(*accepted);
    // Only this process's ICE agent may use the relay: it connects from loopback.
    {
      // Held until the thread handle is stored in the entry. A relay that ends at once therefore
      // cannot be reaped by activeRelays() before there is a thread to join.
      std::lock_guard lock(mu_);
      reapFinished();
      if (relays_.size() < kMaxRelays) {
        // The entry must exist before its thread, which keeps a reference to it for setting done.
        // A list never moves its elements, so adding or erasing others leaves that reference
        // valid.
        Relay& r = relays_.emplace_back();
        try {
          r.thread = std::thread([this, &r, c = std::move(client)]() mutable {
            if (auto s = relay(c.get()); !s) log_(s.error().message);
            // Marked before the agent's side is closed: by the time the agent sees the end, the
            // slot is free for its next connection.
            r.done = true;
            c.reset();
          });
          continue;
        } catch (const std::system_error& e) {
          // The connection (moved into the thread's closure) is closed with it.
          relays_.pop_back();
          log_("turns " + target_.host + ":" + std::to_string(target_.port) +
               ": cannot start a relay thread: " + e.what());
          continue;
        }
      }
    }
    // Reached only when the slots are full, since the other branches continue. With 16 relays
    // running, the 17th connection ends up here. The lock is already released, so the log function
    // runs without it.
    log_("turns " + target_.host + ":" + std::to_string(target_.port) + ": " +
         std::to_string(kMaxRelays) + " connections are relayed already; one more is closed");
    client.reset();
  }
}

// Polls with a zero timeout and reads nothing from the pipe, so the answer stays true for later
// callers once the write end is closed.
bool TlsTurnProxy::stopping() const {
  pollfd p{stopRead_.get(), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// The connect is non-blocking, so that both the time limit and a stop can end the wait.
Result<UniqueFd> TlsTurnProxy::connectServer(const std::string& serverName) {
  auto address = numericAddress(target_.address, target_.port);
  if (!address) return makeError("turns " + serverName + ": the address is not numeric");
  const auto* sa = reinterpret_cast<const sockaddr*>(&address->storage);
  auto opened = openSocket(sa->sa_family, SOCK_STREAM, SocketMode::kNonBlocking);
  if (!opened) return makeError("turns " + serverName + ": " + opened.error().message);
  UniqueFd server = std::move(*opened);
  int one = 1;
  // Sends small messages at once instead of letting TCP hold them back to merge them. The result
  // is ignored because the relay works without it, only slower.
  setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int timeoutMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count());
  if (connect(server.get(), sa, address->length) != 0) {
    if (errno != EINPROGRESS) return errnoError("turns " + serverName + ": connect", errno);
    if (!waitFor(server.get(), POLLOUT, timeoutMs)) {
      if (stopping()) return UniqueFd();
      return makeError("turns " + serverName + ": no connection within " +
                       std::to_string(kConnectTimeout.count()) + " s");
    }
    // A socket also turns writable when its connect has failed, so SO_ERROR has to tell success
    // from failure.
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(server.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
    if (err != 0) return errnoError("turns " + serverName + ": connect", err);
  }
  return server;
}

// Only borrows the client descriptor, which the calling thread's closure owns and closes.
Status TlsTurnProxy::relay(int client) {
  const std::string serverName = target_.host + ":" + std::to_string(target_.port);
  auto connected = connectServer(serverName);
  if (!connected) return connected.error();
  if (!connected->valid()) return {};  // the proxy stopped meanwhile
  // Declared before ssl, so on return the TLS object is freed first and the socket under it is
  // closed after.
  UniqueFd server = std::move(*connected);

  // TLS with the server's name checked.
  UniqueSsl ssl(SSL_new(ctx_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), server.get()) != 1) {
    return makeError("turns " + serverName + ": cannot set up tls: " + sslErrorText(SSL_ERROR_SSL));
  }
  if (auto s = handshake(ssl.get(), server.get()); !s) {
    return makeError("turns " + serverName + ": " + s.error().message);
  }
  // handshake() also returns success when a stop cut it short, so this check keeps pump() from
  // running on an unfinished TLS session.
  if (stopping()) return {};
  return pump(RelayEnds{client, server.get(), ssl.get(), serverName});
}

Status TlsTurnProxy::pump(const RelayEnds& ends) {
  // One buffer serves both directions, because each helper has written out what it read before it
  // returns. Its size matches the largest plaintext of one TLS record.
  std::array<char, kRelayChunk> buf;
  for (;;) {
    // Decrypted bytes may wait inside OpenSSL without the socket being readable.
    bool fromServer = SSL_pending(ends.ssl) > 0;
    if (!fromServer) {
      std::array<pollfd, 3> p{pollfd{ends.client, POLLIN, 0}, pollfd{ends.server, POLLIN, 0},
                              pollfd{stopRead_.get(), POLLIN, 0}};
      if (poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return errnoError("turns " + ends.serverName + ": poll", errno);
      }
      if (p[2].revents != 0) return {};
      // Any event counts, not just POLLIN: a hangup or error must reach recv(), which turns it
      // into an end of the relay.
      if (p[0].revents != 0) {
        if (auto end = toServer(ends, buf)) return *end;
      }
      fromServer = p[1].revents != 0;
    }
    if (fromServer) {
      if (auto end = toClient(ends, buf)) return *end;
    }
  }
}

std::optional<Status> TlsTurnProxy::toServer(const RelayEnds& ends,
                                             std::array<char, kRelayChunk>& buf) {
  ssize_t n = ::recv(ends.client, buf.data(), buf.size(), 0);
  if (n == 0) return Status{};  // the agent closed its connection
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return errnoError("turns " + ends.serverName + ": read from the ice agent", errno);
  }
  std::size_t off = 0;
  // A read that found nothing leaves n at -1; the n > 0 test skips the loop and guards the cast to
  // an unsigned type.
  while (n > 0 && off < static_cast<std::size_t>(n)) {
    ERR_clear_error();
    errno = 0;
    // After a WANT result OpenSSL expects the same write again. off moves only on success, so the
    // retry passes the same pointer and length.
    int w = SSL_write(ends.ssl, buf.data() + off, static_cast<int>(n - off));
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    int err = SSL_get_error(ends.ssl, w);
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      return makeError("turns " + ends.serverName + ": write: " + sslErrorText(err));
    }
    // TLS may need to read before it can go on writing, so the wait follows what OpenSSL asked
    // for. The 10 s apply to each wait, not to the whole chunk.
    if (!waitFor(ends.server, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 10000)) {
      if (stopping()) return Status{};
      return makeError("turns " + ends.serverName + ": the server took no data for 10 s");
    }
  }
  return std::nullopt;
}

std::optional<Status> TlsTurnProxy::toClient(const RelayEnds& ends,
                                             std::array<char, kRelayChunk>& buf) {
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ends.ssl, buf.data(), static_cast<int>(buf.size()));
  if (n > 0) {
    if (!sendAll(ends.client, std::string_view(buf.data(), static_cast<std::size_t>(n)),
                 kClientWriteWait)) {
      if (stopping()) return Status{};
      return makeError("turns " + ends.serverName + ": the ice agent took no data for " +
                       std::to_string(kClientWriteWait.count()) + " s");
    }
    return std::nullopt;
  }
  int err = SSL_get_error(ends.ssl, n);
  if (err == SSL_ERROR_ZERO_RETURN) return Status{};  // the server closed the connection
  // A WANT result means no application data is ready yet, for instance when only part of a record
  // has arrived, so the relay goes on.
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
    return makeError("turns " + ends.serverName + ": read: " + sslErrorText(err));
  }
  return std::nullopt;
}

Status TlsTurnProxy::handshake(SSL* ssl, int server) {
  if (auto s = requirePeerName(ssl, target_.host); !s) return s;
  SSL_set_connect_state(ssl);
  // One deadline covers all the rounds: if the first ones take 3 s of the 10, the next wait gets
  // at most 7000 ms.
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // A refused certificate also shows up as a general handshake failure, so the verification
      // result is asked first for the more exact reason.
      if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
        return makeError(std::string("certificate not accepted: ") +
                         X509_verify_cert_error_string(v));
      }
      return makeError("tls handshake failed: " + sslErrorText(err));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 ||
        !waitFor(server, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left))) {
      if (stopping()) return {};
      return makeError("tls handshake not done within " + std::to_string(kConnectTimeout.count()) +
                       " s");
    }
  }
  if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
    return makeError(std::string("certificate not accepted: ") + X509_verify_cert_error_string(v));
  }
  return {};
}

}  // namespace kelto::rtc
