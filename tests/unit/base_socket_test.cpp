// Sockets (base/socket.h), the descriptor helpers of base/fd.h and the modification time of
// base/file.h, on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/socket.h"
#include "tests/unit/fd_flags.h"

namespace kelto {
namespace {

// A listening TCP socket on 127.0.0.1 and a connection to it, both ends open.
struct Connection {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd server;
};

// Failures are reported with EXPECT, since ASSERT cannot return from a function with a result. A
// failed step can therefore leave later members empty, and a caller checks `server` (set last) or
// `listener` before using them.
Connection connectLoopback(SocketMode clientMode, SocketMode serverMode) {
  Connection c;
  auto listener = openSocket(AF_INET, SOCK_STREAM, SocketMode::kNonBlocking);
  EXPECT_TRUE(listener.ok());
  if (!listener) return c;
  c.listener = std::move(*listener);
  // The port stays 0, so bind() lets the kernel pick a free one; getsockname() then writes it into
  // `addr` for the connect() below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(c.listener.get(), 4), 0);
  EXPECT_EQ(::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto client = openSocket(AF_INET, SOCK_STREAM, SocketMode::kBlocking);
  EXPECT_TRUE(client.ok());
  if (!client) return c;
  c.client = std::move(*client);
  // Connected while still blocking, so the call returns with the connection made; a non-blocking
  // connect() could return -1 with EINPROGRESS. The client's own mode is set afterwards.
  EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  if (clientMode == SocketMode::kNonBlocking) {
    EXPECT_TRUE(setNonBlocking(c.client.get()));
  }
  // The listener is non-blocking, so accepting before the connection is queued would fail; this
  // waits up to 5 s for it.
  pollfd p{c.listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  auto server = acceptSocket(c.listener.get(), serverMode);
  EXPECT_TRUE(server.ok()) << (server ? "" : server.error().message);
  if (server) c.server = std::move(*server);
  return c;
}

TEST(Socket, OpenedCloseOnExecInTheModeAsked) {
  for (const SocketMode mode : {SocketMode::kBlocking, SocketMode::kNonBlocking}) {
    auto s = openSocket(AF_INET, SOCK_DGRAM, mode);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_TRUE(closeOnExec(s->get()));
    EXPECT_EQ(nonBlocking(s->get()), mode == SocketMode::kNonBlocking);
  }
}

TEST(Socket, AcceptedCloseOnExecInTheModeAskedNotTheListeners) {
  // The listener is non-blocking; each accepted socket takes the mode asked for.
  for (const SocketMode mode : {SocketMode::kBlocking, SocketMode::kNonBlocking}) {
    Connection c = connectLoopback(SocketMode::kBlocking, mode);
    ASSERT_TRUE(c.server.valid());
    EXPECT_TRUE(closeOnExec(c.server.get()));
    EXPECT_EQ(nonBlocking(c.server.get()), mode == SocketMode::kNonBlocking);
  }
}

TEST(Socket, AcceptWithNothingWaitingIsAnError) {
  Connection c = connectLoopback(SocketMode::kBlocking, SocketMode::kBlocking);
  ASSERT_TRUE(c.listener.valid());
  // connectLoopback has already accepted the only connection. The non-blocking listener makes the
  // call return at once; the mode passed here is for the accepted socket.
  auto none = acceptSocket(c.listener.get(), SocketMode::kBlocking);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find("accept"), std::string::npos);
}

TEST(Socket, SendingToAClosedPeerFailsWithoutSigpipe) {
  // SIGPIPE keeps its default action here: raised, it would end the test program.
  Connection c = connectLoopback(SocketMode::kBlocking, SocketMode::kBlocking);
  ASSERT_TRUE(c.server.valid());
  c.server.reset();
  const char byte = 'x';
  ssize_t n = 0;
  // The first send after the peer closes can still succeed, because the reset comes back only in
  // answer to it. So a byte is sent every 5 ms until one fails, at most 100 of them, or about half
  // a second.
  for (int i = 0; i < 100 && n >= 0; ++i) {
    n = sendNoSignal(c.client.get(), &byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(n, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  EXPECT_FALSE(sendAll(c.client.get(), "more", std::chrono::milliseconds(100)));
}

TEST(Socket, SendAllWaitsForRoomAndDeliversEverything) {
  Connection c = connectLoopback(SocketMode::kNonBlocking, SocketMode::kBlocking);
  ASSERT_TRUE(c.server.valid());
  std::string data(8 << 20, '\0');
  // Bytes step by 7 modulo 256, a pattern that repeats only every 256 bytes, so a shift by fewer
  // bytes than that shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c.server.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(sendAll(c.client.get(), data, std::chrono::seconds(10)));
  // Ends the stream, so the reader's recv() returns 0 once it has taken everything. `received` is
  // read only after the join.
  ASSERT_EQ(::shutdown(c.client.get(), SHUT_WR), 0);
  reader.join();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes, not 8 MiB of data.
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

TEST(Socket, SendAllGivesUpWhenNoRoomComesInTime) {
  Connection c = connectLoopback(SocketMode::kNonBlocking, SocketMode::kBlocking);
  ASSERT_TRUE(c.server.valid());
  // Nobody reads: the buffers fill and the wait runs out.
  const std::string data(64 << 20, 'z');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sendAll(c.client.get(), data, std::chrono::milliseconds(200)));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Socket, PeerClosedEventsSeeAPeerThatShutDownItsWriting) {
  const short events = peerClosedEvents();
  EXPECT_EQ(events & (POLLHUP | POLLERR | POLLNVAL), POLLHUP | POLLERR | POLLNVAL);
  Connection c = connectLoopback(SocketMode::kBlocking, SocketMode::kBlocking);
  ASSERT_TRUE(c.server.valid());
  // POLLHUP is left out of the request because poll() reports it, like POLLERR and POLLNVAL,
  // whether asked or not.
  pollfd p{c.server.get(), static_cast<short>(events & ~POLLHUP), 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  c.client.reset();
  p.revents = 0;
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & events, 0);
}

TEST(Fd, SetNonBlockingTurnsTheFlagOnAndOff) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  ASSERT_TRUE(setNonBlocking(r.get()));
  EXPECT_TRUE(nonBlocking(r.get()));
  // Setting it twice shows that the call sets the flag rather than toggling it.
  ASSERT_TRUE(setNonBlocking(r.get()));
  EXPECT_TRUE(nonBlocking(r.get()));
  ASSERT_TRUE(setNonBlocking(r.get(), false));
  EXPECT_FALSE(nonBlocking(r.get()));
  // Each pipe end has its own open file description, so the write end's flags are untouched.
  EXPECT_FALSE(nonBlocking(w.get()));
  EXPECT_FALSE(setNonBlocking(-1));
  EXPECT_EQ(errno, EBADF);
}

TEST(File, ModificationTimeToTheNanosecond) {
  char path[] = "/tmp/kelto_mtime_XXXXXX";
  UniqueFd fd(::mkostemp(path, O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // futimens() takes the access time first and the modification time second; they differ so that
  // reading the wrong one fails the test.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(::futimens(fd.get(), times), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  ::unlink(path);
  const struct timespec m = modificationTime(st);
  EXPECT_EQ(m.tv_sec, 1234567890);
  EXPECT_EQ(m.tv_nsec, 123456789);
}

}  // namespace
}  // namespace kelto
