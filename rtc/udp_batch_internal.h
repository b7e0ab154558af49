// What the systems' sendDatagrams (udp_batch_linux.cpp, udp_batch_posix.cpp) share.
#pragma once

#include <cerrno>

namespace kelto::rtc::udp_batch_internal {

// The socket buffer is full: the rest of the call would be refused too.
inline bool bufferFull(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

// How often one call is tried again after a signal interrupted it.
inline constexpr int kInterruptRetries = 8;

}  // namespace kelto::rtc::udp_batch_internal
