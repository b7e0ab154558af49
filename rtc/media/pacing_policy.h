// The screen pacer's policy: what may leave now and when the next packet may. It holds the
// queues (retransmissions ahead of media), the token bucket and the record of what left, and
// decides; it starts no thread, takes no lock and calls nothing but its clock and the target
// and generation functions. Its owner (PacingRunner) serializes every call and hands what it
// returns down to the network.
//
// Life of a packet: the streaming thread's writer enqueues a whole frame (enqueueFrame, which
// refuses a frame past kPacedFrames: the writer then waits for room); the runner asks for
// nextSendTime(), sleeps until then, and takes what the bucket allows (takeReady), each packet
// stamped with the abs-send-time of that moment and recorded by sequence number. A NACK answer
// enters the retransmission queue (enqueueRetransmission) and leaves ahead of media when the
// bucket allows, with the bytes its original left with; one that cannot leave is counted.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtc/media/interceptor.h"
#include "rtc/rtp/rtp_packet.h"

namespace kelto::rtc {

using WallClockFn = std::function<std::chrono::system_clock::time_point()>;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr double kScreenBucketBytes = 3000;
inline constexpr std::size_t kScreenPacketOverhead = 64;
inline constexpr double kScreenRateFactor = 1000 * 0.125 * 1.25;  // bytes per second per kbps
// The runner looks again at least this often, so that a lowered target or a closed stream is
// seen while a long debt is paid back.
inline constexpr std::chrono::nanoseconds kScreenLongestWait = std::chrono::milliseconds(20);
inline constexpr int kScreenDefaultKbps = 2500;
inline constexpr int kScreenMaxKbps = 1000000;
// Whole frames queued for the bucket: the one leaving and the next. The writer of a third
// waits for room, so the encoder is held back when the network is slower than it.
inline constexpr std::size_t kPacedFrames = 2;
// Retransmissions queued: as many as one NACK round of the viewer asks for at most.
inline constexpr std::size_t kPacedResends = 512;
// What left on a stream, by sequence number modulo this, for retransmissions.
inline constexpr std::size_t kPacedSentRecord = 1024;

// One paced stream as the policy and its runner know it.
struct PacedStream {
  PacedStream(int absId, std::shared_ptr<RtpWriter> writer)
      : absSendTimeId(absId), next(std::move(writer)) {}
  const int absSendTimeId;  // 0: not stamped
  const std::shared_ptr<RtpWriter> next;
  std::atomic<bool> closed{false};  // unbound: nothing more leaves
  // Touched by the policy only (under its owner's serialization).
  struct Sent {
    bool used = false;
    bool resendQueued = false;
    std::uint16_t sequenceNumber = 0;
    std::uint32_t stamp = 0;  // abs-send-time it left with
    std::uint64_t epoch = 0;  // media generation of its frame
  };
  std::array<Sent, kPacedSentRecord> sent{};
};

// A packet waiting for the bucket: its header as it will leave (the abs-send-time extension
// present, zero until it leaves) and its payload, whose body is either a view kept alive by
// `owner` or copied.
struct PacedPacket {
  std::shared_ptr<PacedStream> stream;
  RtpHeader header;
  std::uint64_t epoch = 0;
  double cost = 0;  // marshalled size + kScreenPacketOverhead
  bool retransmission = false;
  std::uint32_t originalStamp = 0;  // a retransmission's: the abs-send-time its original left with

  // Takes the payload: small prefixes inline, a body without owner copied.
  void setPayload(const RtpPayload& payload, const std::shared_ptr<const void>* bodyOwner);
  RtpPayload payload() const;

 private:
  static constexpr std::size_t kInlinePrefix = 24;
  std::array<std::byte, kInlinePrefix> prefix_{};
  std::size_t prefixSize_ = 0;
  bool prefixCopied_ = false;        // in copied_, ahead of a copied body
  std::vector<std::byte> copied_;    // prefix past kInlinePrefix, and a body without owner
  std::span<const std::byte> body_;  // into *owner_ (or copied_)
  std::shared_ptr<const void> owner_;
};

class PacingPolicy {
 public:
  struct Config {
    int configuredKbps = kScreenDefaultKbps;  // 1 ... kScreenMaxKbps
    std::function<std::int64_t()> targetKbps;
    std::function<std::uint64_t()> generation;
    WallClockFn now;
    std::size_t maxFrames = kPacedFrames;
    std::size_t maxResends = kPacedResends;
  };
  // Everything that did not leave is counted here.
  struct Counters {
    std::uint64_t sent = 0;             // media packets handed down
    std::uint64_t resent = 0;           // retransmissions handed down
    std::uint64_t closedDropped = 0;    // of a stream unbound meanwhile
    std::uint64_t resendUnknown = 0;    // original not (or no longer) on record
    std::uint64_t resendStale = 0;      // original of a generation since replaced
    std::uint64_t resendDuplicate = 0;  // already waiting to leave
    std::uint64_t resendOverflow = 0;   // the queue held maxResends
    std::uint64_t framesRefused = 0;    // enqueueFrame found no room
  };

  explicit PacingPolicy(Config config);

  double rateBytesPerSecond() const;
  WallTime now() const { return config_.now(); }
  // Room for another frame.
  bool frameRoom() const { return frames_.size() < config_.maxFrames; }
  // Queues a whole frame (moved from `packets`, which is left empty); false, with nothing
  // taken, when frameRoom() is false.
  bool enqueueFrame(std::vector<PacedPacket>& packets);
  // Queues a retransmission ahead of media; false when it is dropped (counted).
  bool enqueueRetransmission(PacedPacket packet);
  // When the first queued packet may leave (now or before: at once), at most
  // kScreenLongestWait ahead; none when nothing is queued.
  std::optional<WallTime> nextSendTime();
  // Appends what may leave now to `out`, in order, stamped and recorded; drops (and counts)
  // what no longer may.
  void takeReady(std::vector<PacedPacket>& out);

  bool empty() const { return frames_.empty() && resends_.empty(); }
  std::size_t queuedFrames() const { return frames_.size(); }
  std::size_t queuedResends() const { return resends_.size() - resendHead_; }
  double tokens() const { return tokens_; }
  const Counters& counters() const { return counters_; }

 private:
  struct Frame {
    std::vector<PacedPacket> packets;
    std::size_t head = 0;
  };
  double refill(WallTime now);
  std::uint64_t generation() const { return config_.generation ? config_.generation() : 0; }
  // The next packet to leave, after dropping what may not; null when none.
  PacedPacket* head();
  void popHead();

  Config config_;
  double tokens_ = kScreenBucketBytes;
  WallTime last_;
  std::vector<Frame> frames_;                    // oldest first; at most maxFrames
  std::vector<std::vector<PacedPacket>> spare_;  // emptied frame buffers, reused
  std::vector<PacedPacket> resends_;
  std::size_t resendHead_ = 0;
  Counters counters_;
};

}  // namespace kelto::rtc
