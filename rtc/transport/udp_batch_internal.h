// What the systems' sendDatagrams (udp_batch_linux.cpp, udp_batch_posix.cpp) share.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace kelto::rtc::udp_batch_internal {

// The socket buffer is full: the rest of the call would be refused too.
inline bool bufferFull(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

// How often one call is tried again after a signal interrupted it.
inline constexpr int kInterruptRetries = 8;

// Waits until `fd` can take more. The deadline, `wait` after the first wait of a call, is kept in
// `deadline`; false once it has passed, or when the socket cannot be waited for.
inline bool waitWritable(int fd, std::optional<std::chrono::steady_clock::time_point>& deadline,
                         std::chrono::milliseconds wait) {
  using std::chrono::steady_clock;
  if (!deadline) deadline = steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return (p.revents & POLLOUT) != 0;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace kelto::rtc::udp_batch_internal
