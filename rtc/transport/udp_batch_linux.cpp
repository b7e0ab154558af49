// Datagram bursts on Linux: sendmmsg, kUdpBatchDatagrams messages per call, and UDP
// segmentation offload (UDP_SEGMENT) for runs of equal-sized datagrams.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "rtc/transport/udp_batch.h"
#include "rtc/transport/udp_batch_internal.h"

namespace kelto::rtc {
namespace {

using udp_batch_internal::bufferFull;
using udp_batch_internal::kInterruptRetries;
using udp_batch_internal::waitWritable;

// One segmented message stays inside one IPv4 UDP payload (65507 bytes); kUdpBatchDatagrams
// is also the segment count older kernels accept.
constexpr std::size_t kMaxSegmentedBytes = 65000;

// How many datagrams from `from` one segmented message can carry: all of the first one's size,
// except the last, which may be shorter.
std::size_t runLength(std::span<const std::span<const std::byte>> d, std::size_t from) {
  const std::size_t size = d[from].size();
  std::size_t n = 1;
  std::size_t bytes = size;
  while (size > 0 && from + n < d.size()) {
    const std::size_t next = d[from + n].size();
    if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
    bytes += next;
    ++n;
    if (next < size) break;
  }
  return n;
}

struct SegmentControl {
  alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
};

void setSegmentSize(msghdr& h, SegmentControl& control, std::size_t size) {
  h.msg_control = control.bytes.data();
  h.msg_controllen = control.bytes.size();
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(size);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

}  // namespace

std::size_t sendDatagrams(int fd, const sockaddr* to, socklen_t toLength,
                          std::span<const std::span<const std::byte>> datagrams, bool& segmentation,
                          std::chrono::milliseconds fullBufferWait) {
  if (SendDatagramsProbe probe = sendDatagramsProbe.load(std::memory_order_acquire))
    probe(datagrams);
  std::array<iovec, kUdpBatchDatagrams> iov;
  std::array<mmsghdr, kUdpBatchDatagrams> msgs;
  std::array<SegmentControl, kUdpBatchDatagrams> controls;
  std::array<std::size_t, kUdpBatchDatagrams> counts;  // datagrams per message
  std::size_t took = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // of waits for a full buffer
  for (std::size_t at = 0; at < datagrams.size();) {
    const auto call = datagrams.subspan(at, std::min(kUdpBatchDatagrams, datagrams.size() - at));
    std::size_t messages = 0;
    for (std::size_t i = 0; i < call.size();) {
      const std::size_t run = segmentation ? runLength(call, i) : 1;
      for (std::size_t k = i; k < i + run; ++k)
        iov[k] = iovec{const_cast<std::byte*>(call[k].data()), call[k].size()};
      msghdr& h = msgs[messages].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(to);
      h.msg_namelen = toLength;
      h.msg_iov = &iov[i];
      h.msg_iovlen = run;
      if (run > 1) setSegmentSize(h, controls[messages], call[i].size());
      counts[messages++] = run;
      i += run;
    }
    std::size_t done = 0;    // messages taken or skipped
    std::size_t passed = 0;  // their datagrams
    bool resend = false;
    int interrupted = 0;
    while (done < messages) {
      const int r =
          ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(messages - done), MSG_DONTWAIT);
      if (r > 0) {
        for (int k = 0; k < r; ++k, ++done) {
          took += counts[done];
          passed += counts[done];
        }
        continue;
      }
      const int e = r < 0 ? errno : 0;
      if (e == EINTR && ++interrupted < kInterruptRetries) continue;
      if (bufferFull(e)) {
        if (waitWritable(fd, deadline, fullBufferWait)) continue;
        break;
      }
      if ((e == EINVAL || e == EIO) && counts[done] > 1) {
        // This socket or route cannot segment (no checksum offload, a tunnel, an old kernel).
        segmentation = false;
        resend = true;
        break;
      }
      passed += counts[done++];  // refused
    }
    at += resend ? passed : call.size();
  }
  return took;
}

}  // namespace kelto::rtc
