// Datagram bursts where the system has no sendmmsg or segmentation offload (macOS): one sendmsg
// per datagram.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "rtc/transport/udp_batch.h"
#include "rtc/transport/udp_batch_internal.h"

namespace kelto::rtc {

using udp_batch_internal::bufferFull;
using udp_batch_internal::kInterruptRetries;
using udp_batch_internal::waitWritable;

std::size_t sendDatagrams(int fd, const sockaddr* to, socklen_t toLength,
                          std::span<const std::span<const std::byte>> datagrams, bool& segmentation,
                          std::chrono::milliseconds fullBufferWait) {
  segmentation = false;
  if (SendDatagramsProbe probe = sendDatagramsProbe.load(std::memory_order_acquire))
    probe(datagrams);
  std::size_t took = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of waits for a full buffer
  for (std::size_t at = 0; at < datagrams.size();) {
    const std::size_t end = std::min(datagrams.size(), at + kUdpBatchDatagrams);
    int interrupted = 0;
    for (std::size_t i = at; i < end;) {
      iovec iov{const_cast<std::byte*>(datagrams[i].data()), datagrams[i].size()};
      msghdr h{};
      h.msg_name = const_cast<sockaddr*>(to);
      h.msg_namelen = toLength;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      if (::sendmsg(fd, &h, MSG_DONTWAIT) >= 0) {
        ++took;
      } else if (errno == EINTR && ++interrupted < kInterruptRetries) {
        continue;
      } else if (bufferFull(errno)) {
        if (waitWritable(fd, deadline, fullBufferWait)) continue;
        break;
      }
      ++i;
    }
    at = end;
  }
  return took;
}

}  // namespace kelto::rtc
