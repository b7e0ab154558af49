// The data channels of one connection, by SCTP stream: which stream a channel of ours opens on
// (RFC 8832: the DTLS client opens even streams, the server odd ones), the DCEP exchange that
// opens a channel (the peer's OPEN answered with an ACK, our OPEN acknowledged by the peer;
// the message codec is dcep.h), and the association's messages, resets and end handed to the
// channel of their stream. Internal to the stack: PeerConnectionCore owns one and calls it on
// the network thread only; the channels' own hooks are posted to that thread, never run inside
// usrsctp's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/parse/dcep.h"
#include "rtc/transport/data_channel.h"
#include "rtc/transport/dtls_transport.h"
#include "rtc/transport/network_thread.h"

namespace kelto::rtc {

class PeerConnectionCore;
class SctpTransport;

class DataChannelRegistry {
 public:
  explicit DataChannelRegistry(NetworkThread& thread) : thread_(thread) {}

  // Where a drop is told: once per channel, and once per connection for streams without one.
  void setLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // The connection's held messages and drops, shared by its channels.
  const ChannelAccounts& accounts() const { return *accounts_; }

  // Our DTLS role on the data link (the client until set): it chooses the parity of the
  // streams we open channels on, and of those the peer may open.
  void setDtlsRole(DtlsTransport::Role role) { role_ = role; }

  // A free stream of our parity for a channel of ours, from the one after the last given out;
  // an error once every stream below 1024 of our parity carries a channel.
  Result<std::uint16_t> allocateStream();

  // A channel of ours on a fresh stream, connecting until the peer's ACK. Its OPEN goes at once
  // when `sctp` has connected, else when it does (openWaiting). `owner` is the connection the
  // channel sends through; `remoteMaxMessage` the largest message the peer accepts.
  Result<std::shared_ptr<DataChannel>> create(std::weak_ptr<PeerConnectionCore> owner,
                                              dcep::Open params, std::size_t remoteMaxMessage,
                                              SctpTransport* sctp);
  // The association has connected: the OPEN of every channel of ours still connecting.
  void openWaiting(SctpTransport* sctp);

  // One message of the association. DCEP (PPID 50): the peer's ACK opens a channel of ours; the
  // peer's OPEN, on a free stream of its parity, is acknowledged and makes a channel, which is
  // returned for the connection's data-channel hook. Other messages go to the channel of their
  // stream; those of deprecated or unknown PPIDs, on a closing channel or on a stream without a
  // channel, are dropped and counted.
  std::shared_ptr<DataChannel> incoming(std::uint16_t stream, std::uint32_t ppid,
                                        std::vector<std::byte> message, SctpTransport* sctp,
                                        const std::weak_ptr<PeerConnectionCore>& owner);
  // The peer reset its outgoing stream: the channel on it is closed (our stream is reset too,
  // unless we started the close).
  void streamReset(std::uint16_t stream, SctpTransport* sctp);
  // Our side closes the channel on `stream`: closing (what it holds and what arrives from now on
  // is dropped), and our outgoing stream is reset.
  void close(std::uint16_t stream, SctpTransport* sctp);
  // The reset of our outgoing `stream` is done (or the peer refused it): a closing channel on it
  // is closed and forgotten, whether or not the peer ever resets its own stream.
  void outgoingReset(std::uint16_t stream);
  // The bytes of `stream` still waiting in the association's queue.
  void setBufferedAmount(std::uint16_t stream, std::size_t buffered);
  // The association ended: every channel is closed and its close hook posted.
  void closeAll();
  // The connection closes: every channel is taken out, for the connection to close it once it
  // has let go of its own hooks.
  std::vector<std::shared_ptr<DataChannel>> takeAll();

 private:
  // Sends our OPEN; a channel whose OPEN cannot be sent is closed.
  void sendOpen(SctpTransport* sctp, const std::shared_ptr<DataChannel>& channel);
  std::shared_ptr<DataChannel> onDcep(std::uint16_t stream, std::span<const std::byte> message,
                                      SctpTransport* sctp,
                                      const std::weak_ptr<PeerConnectionCore>& owner);

  void noteDrop(DataChannel* channel, std::size_t bytes);
  void tell(std::string line);

  NetworkThread& thread_;
  std::function<void(const std::string&)> log_;
  const std::shared_ptr<ChannelAccounts> accounts_ = std::make_shared<ChannelAccounts>();
  bool strayNoted_ = false;  // a drop on a stream without a channel has been logged
  DtlsTransport::Role role_ = DtlsTransport::Role::Client;
  std::uint16_t nextStream_ = 0;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
};

}  // namespace kelto::rtc
