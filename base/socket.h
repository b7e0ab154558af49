// Sockets as the product opens them: close-on-exec from the start (or, where the system cannot
// do it in the same call, right after), and writes that report a vanished peer as EPIPE instead
// of raising SIGPIPE. What differs between systems is in socket_linux.cpp (SOCK_CLOEXEC,
// accept4, MSG_NOSIGNAL) and socket_darwin.cpp (fcntl after creation, SO_NOSIGPIPE on the
// socket); socket.cpp holds what is built on top.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace kelto {

enum class SocketMode { kBlocking, kNonBlocking };

// socket(family, type, 0), close-on-exec.
Result<UniqueFd> openSocket(int family, int type, SocketMode mode);

// The next connection waiting on `listener`, close-on-exec, in `mode` whatever the listener's.
Result<UniqueFd> acceptSocket(int listener, SocketMode mode);

// send(2) on a socket from openSocket or acceptSocket, without SIGPIPE: a peer that has gone
// fails it with EPIPE. The result and errno are send's.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size, int flags = 0);

// Sends all of `data` with sendNoSignal, retrying after interruptions and partial sends; on a
// non-blocking socket that is full, waits up to `wait` each time for room. False on an error
// or when the wait ran out (errno tells which: ETIMEDOUT for the latter).
bool sendAll(int fd, std::string_view data, std::chrono::milliseconds wait);

// The poll() events that tell the other end of a connection has closed or failed: POLLHUP,
// POLLERR, POLLNVAL, and POLLRDHUP where the system has it (asked for, it also reports a peer
// that only shut down its writing side).
short peerClosedEvents();

}  // namespace kelto
