// The outgoing half of SRTP for one connection, usable from any thread: a packet's pieces are
// copied once into a buffer of the calling thread, protected in place and handed to ICE on the
// calling thread, with no hop to the network thread and no allocation per packet. One lock
// serializes the protection (the pacer's runner, the RTCP timers); libsrtp's outbound session
// is only used under it. The lock is not held while a datagram is handed down: stop() waits
// for the calls down in progress instead, so that the ways down are released on its thread.
//
// A thread that sends several packets in a row (the pacer's runner at each wake) opens a
// MediaBurst: while it is open, the thread's packets are protected into its burst arena and
// handed down together, with one call (sendDatagrams on the selected socket), when the burst
// is flushed, when the arena is full, or when it closes.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/result.h"
#include "rtc/transport/srtp_session.h"

namespace kelto::rtc {

// What sending fails with once the connection has closed.
inline const Error kConnectionClosed{"peer connection closed"};

class MediaSender : public std::enable_shared_from_this<MediaSender> {
 public:
  // Sends one protected datagram; called from any thread, with no lock of the sender held.
  using Down = std::function<Status(std::span<const std::byte>)>;
  // Sends several datagrams in order and returns how many the socket took; the rest are lost.
  // Called from any thread, with no lock of the sender held.
  using BurstDown = std::function<std::size_t(std::span<const std::span<const std::byte>>)>;

  // The largest plain packet accepted (what fits a UDP datagram with the SRTP overhead).
  static constexpr std::size_t kMaxPlainPacket = 65507 - SrtpSession::kMaxProtectOverhead;
  // A burst holds at most this many datagrams and bytes; a fuller one is sent first.
  static constexpr std::size_t kBurstPackets = 64;
  static constexpr std::size_t kBurstBytes = 96 * 1024;

  // Protects and sends one RTP or RTCP packet made of the pieces laid end to end. Fails
  // before start(), after stop() and for a packet that cannot be protected; a datagram the
  // socket refuses only counts as failed. Inside a MediaBurst of the calling thread the
  // datagram waits in the burst.
  Status send(std::span<const std::span<const std::byte>> pieces, bool rtcp);
  Status send(std::span<const std::byte> packet, bool rtcp) {
    return send(std::span<const std::span<const std::byte>>(&packet, 1), rtcp);
  }
  // Sends what waits in the calling thread's open burst (MediaBurst::flush), this sender's and
  // any other's.
  void flush();

  // With the session's keys and the way down; ignored after stop().
  void start(std::shared_ptr<SrtpSession> session, Down down);
  // A way down for bursts (and single datagrams), used instead of `down` when set. Set it
  // before start(); ignored after stop().
  void useBurstDown(BurstDown down);
  // Later sends fail; datagrams still waiting are lost. Waits for the calls down in progress
  // (one system call each, or a full socket buffer's wait, see sendDatagrams), then releases
  // the ways down on the calling thread.
  void stop();

  // Datagrams handed down, and packets that failed to be protected or sent.
  std::uint64_t sentPackets() const;
  std::uint64_t failedPackets() const;
  // Calls that handed datagrams down (one per datagram without a burst way down).
  std::uint64_t downCalls() const;

 private:
  friend class MediaBurst;
  // Hands datagrams down with no lock held; counts what the socket took.
  void handDown(std::span<const std::span<const std::byte>> datagrams);

  mutable std::mutex mu_;
  std::condition_variable idle_;       // inFlight_ back to 0
  std::shared_ptr<SrtpSession> srtp_;  // outbound direction used under mu_ only
  Down down_;
  BurstDown burstDown_;
  bool stopped_ = false;
  std::size_t inFlight_ = 0;  // calls down in progress
  std::size_t queued_ = 0;    // datagrams protected into a thread's burst, not yet handed down
  std::uint64_t sent_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t downCalls_ = 0;
};

// Holds back the calling thread's media datagrams while it lives (see MediaSender). Bursts
// nest; the outermost one sends what waits when it ends. The pacer's wait flushes first, so a
// packet never waits for a sleep. Tied to its scope and thread: neither copied nor moved.
class MediaBurst {
 public:
  MediaBurst();
  ~MediaBurst();
  MediaBurst(const MediaBurst&) = delete;
  MediaBurst& operator=(const MediaBurst&) = delete;

  // Sends what waits in the calling thread's open burst (nothing when none is open).
  static void flush();

 private:
  friend class MediaSender;
  // The calling thread's open burst takes `sender`'s datagrams; false when no burst is open
  // (or it already follows too many senders), and the datagram goes at once.
  static bool join(MediaSender& sender);
};

}  // namespace kelto::rtc
