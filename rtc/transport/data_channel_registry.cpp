/*
 * Maps stream numbers to the data channels of one connection and drives their opening and closing.
 * A channel of ours is registered as connecting, announced with a DCEP OPEN once SCTP is up, and
 * opened by the peer's ACK; an OPEN from the peer is acknowledged and creates an open channel at
 * once. The map is changed without a lock, so calls must stay on one thread. State changes take
 * effect immediately, while hooks and message delivery are posted to a later turn, with the
 * channel held by the task so that it outlives its removal from the map.
 */
#include "rtc/transport/data_channel_registry.h"

#include <string>
#include <utility>
#include <variant>

#include "rtc/transport/sctp_transport.h"

namespace kelto::rtc {

Result<std::uint16_t> DataChannelRegistry::allocateStream() {
  // RFC 8832: the DTLS client opens even streams, the server odd ones.
  const std::uint16_t parity = role_ == DtlsTransport::Role::Server ? 1 : 0;
  // A server whose next stream is 0 moves to 1, and to 3 if 1 is taken. The steps of two keep the
  // parity.
  std::uint16_t stream = nextStream_;
  if (stream % 2 != parity) ++stream;
  while (channels_.contains(stream) && stream < 1022)
    stream = static_cast<std::uint16_t>(stream + 2);
  // The search stops at 1022 or 1023 even if that stream is taken, hence the second look at the
  // map.
  if (stream >= 1024 || channels_.contains(stream)) return makeError("no free data channel stream");
  nextStream_ = static_cast<std::uint16_t>(stream + 2);
  return stream;
}

Result<std::shared_ptr<DataChannel>> DataChannelRegistry::create(
    std::weak_ptr<PeerConnectionCore> owner, dcep::Open params, std::size_t remoteMaxMessage,
    SctpTransport* sctp) {
  auto stream = allocateStream();
  if (!stream) return stream.error();
  auto channel =
      std::make_shared<DataChannel>(std::move(owner), *stream, std::move(params), remoteMaxMessage,
                                    DataChannel::State::Connecting, accounts_);
  channels_[*stream] = channel;
  // Without an association the channel stays Connecting until openWaiting() announces it.
  if (sctp && sctp->connected()) sendOpen(sctp, channel);
  return channel;
}

void DataChannelRegistry::sendOpen(SctpTransport* sctp,
                                   const std::shared_ptr<DataChannel>& channel) {
  auto open = dcep::encodeOpen(channel->parameters());
  if (!sctp || !sctp->send(channel->id(), dcep::kPpidDcep, open, {})) {
    // The channel has already been registered, and create() still returns it, so the failure is
    // told through its state and its close hook rather than as an error.
    channels_.erase(channel->id());
    channel->setState(DataChannel::State::Closed);
    thread_.post([channel] { channel->notifyClosed(); });
  }
}

void DataChannelRegistry::openWaiting(SctpTransport* sctp) {
  // Collected first because sendOpen() erases a channel it cannot announce, which would break a
  // loop over the map. Call this once when the association comes up: a channel still waiting for
  // its ACK would be announced again.
  std::vector<std::shared_ptr<DataChannel>> waiting;
  for (auto& [id, channel] : channels_) {
    if (channel->state() == DataChannel::State::Connecting) waiting.push_back(channel);
  }
  for (auto& channel : waiting)
    sendOpen(sctp, channel);
}

std::shared_ptr<DataChannel> DataChannelRegistry::incoming(
    std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> message, SctpTransport* sctp,
    const std::weak_ptr<PeerConnectionCore>& owner) {
  // This path alone can return a channel, a new one opened by the peer; data messages end in null
  // whether delivered or dropped.
  if (ppid == dcep::kPpidDcep) return onDcep(stream, message, sctp, owner);
  auto it = channels_.find(stream);
  if (it == channels_.end()) {
    noteDrop(nullptr, message.size());
    return nullptr;
  }
  // A closing channel stays in the map until its stream reset completes, so late data is counted
  // against it and not taken for data on an unknown stream.
  if (it->second->state() == DataChannel::State::Closing) {
    noteDrop(it->second.get(), message.size());
    return nullptr;
  }
  bool binary;
  if (ppid == dcep::kPpidString || ppid == dcep::kPpidStringEmpty) {
    binary = false;
  } else if (ppid == dcep::kPpidBinary || ppid == dcep::kPpidBinaryEmpty) {
    binary = true;
  } else {
    accounts_->dropped(message.size());  // deprecated or unknown payload
    return nullptr;
  }
  auto channel = it->second;
  // deliver() looks at the state again on its turn, as the channel may start closing in between.
  thread_.post([channel, m = DataChannelMessage{binary, std::move(message)}]() mutable {
    channel->deliver(std::move(m));
  });
  return nullptr;
}

std::shared_ptr<DataChannel> DataChannelRegistry::onDcep(
    std::uint16_t stream, std::span<const std::byte> message, SctpTransport* sctp,
    const std::weak_ptr<PeerConnectionCore>& owner) {
  auto parsed = dcep::parse(message);
  if (!parsed) return nullptr;
  if (std::holds_alternative<dcep::Ack>(*parsed)) {
    auto it = channels_.find(stream);
    // A repeated ACK, or one for a channel that is closing, must not open it again.
    if (it == channels_.end() || it->second->state() != DataChannel::State::Connecting) {
      return nullptr;
    }
    it->second->setState(DataChannel::State::Open);
    thread_.post([channel = it->second] { channel->notifyOpen(); });
    return nullptr;
  }
  const auto& open = std::get<dcep::Open>(*parsed);
  // The peer opens channels on the streams of its DTLS role: odd for the server, even for the
  // client.
  const std::uint16_t peerParity = role_ == DtlsTransport::Role::Client ? 1 : 0;
  // When we are the client the peer owns the odd streams: an OPEN on 3 is accepted, one on 4 is
  // ignored, as is one on a stream already in use.
  if (stream % 2 != peerParity || channels_.contains(stream)) return nullptr;
  auto ack = dcep::encodeAck();
  // The ACK goes out before the channel exists, so nothing the application sends can precede it,
  // and a failed ACK leaves no half-open channel behind.
  if (!sctp || !sctp->send(stream, dcep::kPpidDcep, ack, {})) return nullptr;
  auto channel = std::make_shared<DataChannel>(owner, stream, open, sctp->remoteMaxMessage(),
                                               DataChannel::State::Open, accounts_);
  channels_[stream] = channel;
  return channel;
}

void DataChannelRegistry::streamReset(std::uint16_t stream, SctpTransport* sctp) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto channel = it->second;
  channels_.erase(it);
  // The peer closed first, so our direction is reset in answer. In state Closing, close() has
  // already asked for that.
  if (channel->state() != DataChannel::State::Closing && sctp) sctp->resetStream(stream);
  channel->setState(DataChannel::State::Closed);
  thread_.post([channel] { channel->notifyClosed(); });
}

void DataChannelRegistry::close(std::uint16_t stream, SctpTransport* sctp) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  const auto& channel = it->second;
  // The channel is kept in the map here; streamReset() or outgoingReset(), whichever comes first,
  // removes it and posts the close notice, and the other then finds nothing.
  if (channel->startClosing() > 0 && !channel->dropNoted_) {
    channel->dropNoted_ = true;
    tell("data channel " + std::to_string(stream) + " closed with messages never read: dropped");
  }
  if (sctp) sctp->resetStream(stream);
}

void DataChannelRegistry::outgoingReset(std::uint16_t stream) {
  auto it = channels_.find(stream);
  // A reset for a channel that is not closing is no end of it, so it stays registered.
  if (it == channels_.end() || it->second->state() != DataChannel::State::Closing) return;
  auto channel = it->second;
  channels_.erase(it);
  channel->setState(DataChannel::State::Closed);
  thread_.post([channel] { channel->notifyClosed(); });
}

void DataChannelRegistry::noteDrop(DataChannel* channel, std::size_t bytes) {
  accounts_->dropped(bytes);
  if (channel == nullptr) {
    // Each drop is counted but logged only the first time, per connection for stray streams and
    // per channel otherwise, so a busy peer cannot flood the log.
    if (std::exchange(strayNoted_, true)) return;
    tell("data arrives on a stream without a channel: dropped (said once per connection)");
    return;
  }
  if (std::exchange(channel->dropNoted_, true)) return;
  tell("data channel " + std::to_string(channel->id()) + " is closing: what arrives is dropped");
}

void DataChannelRegistry::tell(std::string line) {
  // Reached from inside usrsctp's receive callback: the log runs on a later turn.
  if (log_) thread_.post([log = log_, line = std::move(line)] { log(line); });
}

void DataChannelRegistry::setBufferedAmount(std::uint16_t stream, std::size_t buffered) {
  // An amount reported for a stream whose channel is already gone is ignored.
  if (auto it = channels_.find(stream); it != channels_.end()) {
    it->second->setBufferedAmount(buffered);
  }
}

void DataChannelRegistry::closeAll() {
  // The map is emptied before any channel is told, and cleared explicitly because a moved-from map
  // has no specified content.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, channel] : channels) {
    channel->setState(DataChannel::State::Closed);
    thread_.post([c = channel] { c->notifyClosed(); });
  }
}

// Unlike closeAll(), hands the channels over with their state unchanged and no close notice
// posted; both are left to the caller.
std::vector<std::shared_ptr<DataChannel>> DataChannelRegistry::takeAll() {
  std::vector<std::shared_ptr<DataChannel>> out;
  for (auto& [id, c] : channels_)
    out.push_back(c);
  channels_.clear();
  return out;
}

}  // namespace kelto::rtc
