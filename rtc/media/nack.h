// NACK (RFC 4585 generic NACK): the responder keeps a history of the packets sent on each
// local stream that negotiated "nack" and sends a packet again when the peer reports it lost;
// the generator reports the gaps in remote streams.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/media/interceptor.h"

namespace kelto::rtc {

// The last `size` packets of one stream, by sequence number. A packet is kept as its marshalled
// header and payload prefix, followed by the body: a view of it with a reference to its owner
// when the body has one, else a copy. Slots are reused, so storing allocates only while the
// history fills.
class PacketHistory {
 public:
  struct Packet {
    std::uint16_t sequenceNumber = 0;
    std::vector<std::byte> bytes;  // header, prefix, and the body when it has no owner
    std::shared_ptr<const void> owner;
    std::span<const std::byte> body;  // into *owner
  };

  explicit PacketHistory(std::size_t size) : slots_(size) {}
  void store(const RtpHeader& header, const RtpPayload& payload,
             const std::shared_ptr<const void>* bodyOwner = nullptr);
  // The packet with this sequence number, if still held.
  const Packet* find(std::uint16_t sequenceNumber) const;

 private:
  struct Slot : Packet {
    bool used = false;
  };
  std::vector<Slot> slots_;
};

class NackResponderInterceptor final : public Interceptor {
 public:
  explicit NackResponderInterceptor(std::size_t historySize = 1024) : historySize_(historySize) {}
  std::shared_ptr<RtcpReader> bindRTCPReader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo* info,
                                             std::shared_ptr<RtpWriter> writer) override;
  void unbindLocalStream(const StreamInfo& info) override;

  // Sends again what the NACK asks for and the history holds; returns how many were sent.
  std::size_t respond(const RtcpNack& nack);

 private:
  struct Stream {
    std::mutex mu;
    PacketHistory history;
    std::shared_ptr<RtpWriter> next;
    explicit Stream(std::size_t n) : history(n) {}
  };
  std::size_t historySize_;
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
};

// Looks for gaps every 100 ms once a remote stream that negotiated "nack" is bound.
class NackGeneratorInterceptor final : public PeriodicInterceptor {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit NackGeneratorInterceptor(std::uint32_t senderSsrc = 1) : senderSsrc_(senderSsrc) {}
  std::shared_ptr<RtcpWriter> bindRTCPWriter(std::shared_ptr<RtcpWriter> writer) override;
  std::shared_ptr<RtpReader> bindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> reader) override;
  void unbindRemoteStream(const StreamInfo& info) override;
  Status close() override;

  // Records a received sequence number of a remote stream.
  void received(std::uint32_t ssrc, std::uint16_t sequenceNumber);
  // The NACKs to send now (each missing packet is asked for at most three times).
  std::vector<RtcpNack> pending();

 private:
  // Only the sequence numbers this far below a stream's highest are asked for: at most this
  // many missing packets per stream.
  static constexpr std::size_t kMaxMissing = 512;
  // A stream's last kMaxMissing sequence numbers below its highest, as a ring indexed by the
  // unwrapped sequence number modulo its size: how many more times each is asked for (0:
  // received, never missing, or asked three times). Fixed size, so the work per packet is a
  // few slots and that of a leap at most the ring.
  struct Stream {
    bool started = false;
    std::int64_t highest = 0;  // unwrapped: counts past the wrap of 2^16
    std::size_t missing = 0;   // slots above zero
    std::array<std::uint8_t, kMaxMissing> asks{};
  };
  void tick() override;

  std::uint32_t senderSsrc_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<std::uint32_t, Stream> streams_;
  std::shared_ptr<RtcpWriter> writer_;
};

}  // namespace kelto::rtc
