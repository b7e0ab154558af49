// A burst of datagrams to one address in as few system calls as the platform allows.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>

namespace kelto::rtc {

// The most datagrams one system call carries (and the most messages of one sendmmsg).
inline constexpr std::size_t kUdpBatchDatagrams = 64;

// Sends the datagrams in order to `to` on the UDP socket `fd` and returns how many the kernel
// took. A refused datagram (a firewall's EPERM, an unreachable destination) is skipped. A full
// socket buffer (a busy machine that has not yet carried the earlier datagrams away) is waited
// for, `fullBufferWait` at most per call in all (20 ms unless a test asks otherwise); only past
// that are the rest of the call's datagrams lost.
//
// On Linux the datagrams go kUdpBatchDatagrams at a time in one sendmmsg, and while
// `segmentation` holds, each run of equal-sized datagrams (its last may be shorter) is one
// message the kernel cuts into datagrams (UDP_SEGMENT): the receiver sees the same datagrams,
// and the stack is walked once per run instead of once per datagram. A socket or route that
// refuses segmentation clears `segmentation`; the run is sent again, one message per datagram,
// and so is everything after it. Elsewhere, one sendmsg per datagram.
//
// Tests may set sendDatagramsProbe: it runs on the calling thread at the start of every call,
// before anything is sent, with the call's datagrams. A probe that waits there stands in for a
// socket that takes nothing for that long (a buffer the receiver does not drain), on the one
// way down that sends media. None is set outside tests.
using SendDatagramsProbe = void (*)(std::span<const std::span<const std::byte>> datagrams);
inline std::atomic<SendDatagramsProbe> sendDatagramsProbe{nullptr};

inline constexpr std::chrono::milliseconds kBufferFullWait{20};

std::size_t sendDatagrams(int fd, const sockaddr* to, socklen_t toLength,
                          std::span<const std::span<const std::byte>> datagrams, bool& segmentation,
                          std::chrono::milliseconds fullBufferWait = kBufferFullWait);

}  // namespace kelto::rtc
