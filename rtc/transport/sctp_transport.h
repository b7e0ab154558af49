// SCTP over DTLS (usrsctp, RFC 8261/8841): one association on port 5000, its packets carried
// as DTLS application data through the AF_CONN interface; no kernel sockets.
//
// usrsctp runs without threads of its own: its timers are driven from the network thread,
// and every call into it is made there, so every callback (output, receive, notifications)
// runs there too. Lives on the network thread.
//
// A layer of the stack (rtc/transport/transport.h): whole messages go up through the received hook;
// the state hook reports the association coming up (Connected) and ending (Closed: shut down,
// aborted, or never set up); the stream hooks report what is particular to SCTP.
#pragma once

#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtc/transport/transport.h"

namespace kelto::rtc {

// One whole message (reassembled from partial deliveries) and the stream it came on.
struct SctpMessage {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  std::vector<std::byte> data;
};

class SctpTransport : public Transport<SctpMessage> {
  // Lets create() use make_unique while nothing else constructs one.
  struct Private {
    explicit Private() = default;
  };

 public:
  struct StreamHooks {
    // The peer reset its outgoing stream: the channel on it is closing.
    std::function<void(std::uint16_t stream)> streamReset;
    // The reset of our outgoing stream is done, or the peer refused it.
    std::function<void(std::uint16_t stream)> outgoingReset;
    // Queued messages of this stream went to usrsctp; `buffered` bytes of it are still queued.
    std::function<void(std::uint16_t stream, std::size_t buffered)> drained;
  };
  struct SendOptions {
    bool ordered = true;
    std::optional<std::uint32_t> maxRetransmits;
    std::optional<std::uint32_t> maxLifetimeMs;
  };

  static constexpr std::uint16_t kPort = 5000;
  static constexpr std::size_t kMtu = 1200;
  // The most we keep queued for sending beyond usrsctp's own buffer.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  // `localMaxMessage` is the largest message we accept (what our description announces);
  // `remoteMaxMessage` the largest the peer accepts.
  // `acceptResets` off refuses the peer's stream reset requests (see
  // PeerConnectionConfig::acceptStreamResets).
  static Result<std::unique_ptr<SctpTransport>> create(NetworkThread& thread,
                                                       std::size_t localMaxMessage,
                                                       std::size_t remoteMaxMessage, Down down,
                                                       Hooks hooks, StreamHooks streams = {},
                                                       bool acceptResets = true);
  SctpTransport(Private, NetworkThread& thread, std::size_t localMax, std::size_t remoteMax,
                Down down, Hooks hooks, StreamHooks streams);
  ~SctpTransport() override;

  // Connects to the peer's port (both sides connect: simultaneous open). Ours is kPort.
  Status start(std::uint16_t remotePort = kPort);
  // One SCTP packet from DTLS.
  void incoming(std::span<const std::byte> packet) override;
  Status send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
              const SendOptions& options);
  // Resets our outgoing stream: the channel on it closes.
  void resetStream(std::uint16_t stream);
  // Aborts the association; no hook runs afterwards.
  void close();

  std::size_t remoteMaxMessage() const { return remoteMax_; }
  // Bytes of this stream waiting in our queue for room in usrsctp's send buffer.
  std::size_t bufferedAmount(std::uint16_t stream) const;

 private:
  Status init(bool acceptResets);
  bool trySend(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
               const SendOptions& options, int& error);
  void flush();
  void handleNotification(std::span<const std::byte> data);
  void onData(std::uint16_t stream, std::uint32_t ppid, int flags, std::span<const std::byte> d);
  // Trampolines of usrsctp's callbacks: the address or user pointer is our token, looked up in
  // the registry of live transports.
  static int output(void* addr, void* buffer, std::size_t length, std::uint8_t tos,
                    std::uint8_t setDf);
  static int receive(struct socket* sock, union sctp_sockstore addr, void* data, std::size_t len,
                     struct sctp_rcvinfo info, int flags, void* ulp);
  static int sendReady(struct socket* sock, std::uint32_t free, void* ulp);

  struct Pending {
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::byte> data;
    SendOptions options;
  };

  // One hold on the process-wide usrsctp library: initialised, and its timers ticking on the
  // network thread, while any transport holds it; shut down after the last.
  class LibraryHold {
   public:
    explicit LibraryHold(NetworkThread& thread);
    ~LibraryHold();
    LibraryHold(const LibraryHold&) = delete;
    LibraryHold& operator=(const LibraryHold&) = delete;
  };
  // Our address in usrsctp's AF_CONN space: a token that the callbacks find this transport by,
  // registered with usrsctp and in the registry while this lives.
  class Address {
   public:
    explicit Address(SctpTransport* owner);
    ~Address();
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;
    void* conn() const { return reinterpret_cast<void*>(token_); }

   private:
    std::uintptr_t token_;
  };
  // Shut down and closed; its last packets (the abort) still go out through output().
  struct SocketClose {
    void operator()(struct socket* s) const;
  };

  std::size_t localMax_;
  std::size_t remoteMax_;
  StreamHooks streams_;
  // Released in this order by close(): the socket, the address, then the library.
  std::optional<LibraryHold> library_;
  std::optional<Address> address_;
  std::unique_ptr<struct socket, SocketClose> sock_;
  std::deque<Pending> pending_;
  std::size_t pendingBytes_ = 0;
  std::map<std::uint16_t, std::size_t> pendingByStream_;
  // Reassembly of the message being delivered in parts.
  std::vector<std::byte> partial_;
  bool discarding_ = false;
};

}  // namespace kelto::rtc
