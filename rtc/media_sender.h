// The outgoing half of SRTP for one connection, usable from any thread: a packet's pieces are
// copied once into a buffer the sender keeps, protected in place and handed to ICE on the
// calling thread, with no hop to the network thread and no allocation per packet. One lock
// serializes the callers (the streaming thread, the RTCP timers, NACK answers); libsrtp's
// outbound session is only used under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtc/srtp_session.h"

namespace kelto::rtc {

class MediaSender {
 public:
  // Sends one protected datagram; called under the sender's lock, from any thread.
  using Down = std::function<Status(std::span<const std::byte>)>;

  // The largest plain packet accepted (what fits a UDP datagram with the SRTP overhead).
  static constexpr std::size_t kMaxPlainPacket = 65507 - SrtpSession::kMaxProtectOverhead;

  // Protects and sends one RTP or RTCP packet made of the pieces laid end to end. Fails
  // before start(), after stop() and for a packet that cannot be protected; a datagram the
  // socket refuses only counts as failed.
  Status send(std::span<const std::span<const std::byte>> pieces, bool rtcp);
  Status send(std::span<const std::byte> packet, bool rtcp) {
    return send(std::span<const std::span<const std::byte>>(&packet, 1), rtcp);
  }

  // With the session's keys and the way down; ignored after stop().
  void start(std::shared_ptr<SrtpSession> session, Down down);
  // Later sends fail. The way down is released on the calling thread.
  void stop();

  // Datagrams handed down, and packets that failed to be protected or sent.
  std::uint64_t sentPackets() const;
  std::uint64_t failedPackets() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SrtpSession> srtp_;  // outbound direction used under mu_ only
  Down down_;
  bool stopped_ = false;
  std::vector<std::byte> buffer_;  // grows to the largest packet seen, then reused
  std::uint64_t sent_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace kelto::rtc
