/*
 * Carries messages between callers on any thread and the connection's network thread. Outgoing
 * ones are checked against the limits, counted and posted to that thread; incoming ones go to the
 * message hook, or wait in a bounded queue until there is one. mu_ guards the state, the hooks and
 * the held messages, and hooks are called after it is released, so they may call back into the
 * channel. The buffered amount is the sum of two atomics, and a flag under mu_ turns its fall to
 * the threshold into a single call of the low-water hook.
 */
#include "rtc/transport/data_channel.h"

#include "rtc/transport/peer_connection_core.h"

namespace kelto::rtc {

DataChannel::DataChannel(std::weak_ptr<PeerConnectionCore> core, std::uint16_t stream,
                         dcep::Open params, std::size_t maxMessageSize, State initial,
                         std::shared_ptr<ChannelAccounts> accounts)
    : core_(std::move(core)),
      stream_(stream),
      params_(std::move(params)),
      maxMessageSize_(maxMessageSize),
      state_(initial),
      accounts_(std::move(accounts)) {}

DataChannel::State DataChannel::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void DataChannel::setState(State s) {
  std::lock_guard lock(mu_);
  state_ = s;
}

namespace {

SctpTransport::SendOptions optionsOf(const dcep::Open& p) {
  SctpTransport::SendOptions o;
  o.ordered = p.ordered;
  // At most one of the two limits is set, since the single DCEP parameter is either a
  // retransmission count or a lifetime in milliseconds. For other reliability values both keep
  // their defaults.
  if (p.reliability == dcep::Reliability::Rexmit) o.maxRetransmits = p.reliabilityParameter;
  if (p.reliability == dcep::Reliability::Timed) o.maxLifetimeMs = p.reliabilityParameter;
  return o;
}

}  // namespace

Status DataChannel::sendText(std::string_view text) {
  // SCTP cannot carry an empty message, so emptiness is signalled to the peer by a payload
  // identifier of its own.
  return send(text.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString,
              std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

Status DataChannel::sendBinary(std::span<const std::byte> data) {
  return send(data.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary, data);
}

Status DataChannel::send(std::uint32_t ppid, std::span<const std::byte> data) {
  auto core = core_.lock();
  if (!core || state() != State::Open) return makeError("data channel closed");
  if (data.size() > maxMessageSize_) return makeError("message larger than the peer accepts");
  // The size is reserved before the check, so two threads sending at once cannot both pass on the
  // same free space. With 10 MiB waiting, a 7 MiB message would make 17 MiB, over the limit of 16,
  // and its reservation is taken back.
  if (handedOver_.fetch_add(data.size()) + data.size() + buffered_.load(std::memory_order_relaxed) >
      kMaxQueuedBytes) {
    handedOver_.fetch_sub(data.size());
    return makeError("data channel send queue full");
  }
  {
    // The low-water hook counts what is handed over too: the caller may wait for it as soon
    // as this returns, before any of it reaches SCTP.
    std::lock_guard lock(mu_);
    if (bufferedAmount() > bufferedLowThreshold_) bufferedAbove_ = true;
  }
  core->thread().post(
      [self = shared_from_this(), ppid, bytes = std::vector<std::byte>(data.begin(), data.end())] {
        // The channel may have closed since; SCTP refuses the message then. The bytes leave
        // the handed-over count only once SCTP has queued what it could not take, so the
        // amount never dips below what waits.
        if (auto c = self->core_.lock()) {
          (void)c->sendOnChannel(self->stream_, ppid, bytes, optionsOf(self->params_));
        }
        self->handedOver_.fetch_sub(bytes.size());
        self->checkBufferedLow();
      });
  return {};
}

void DataChannel::close() {
  auto core = core_.lock();
  if (!core || state() != State::Open) return;
  core->thread().post([weak = core_, stream = stream_] {
    if (auto c = weak.lock()) c->closeChannel(stream);
  });
}

// Held messages are handed over on the network thread, not from this call. Until that turn runs,
// deliver() keeps queueing behind them, so a new message cannot overtake an older one.
void DataChannel::onMessage(std::function<void(DataChannelMessage)> hook) {
  bool flush = false;
  {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(hook);
    flush = onMessage_ && !held_.empty();
  }
  if (!flush) return;
  auto core = core_.lock();
  if (!core) return;
  core->thread().post([self = shared_from_this()] {
    std::deque<DataChannelMessage> held;
    std::function<void(DataChannelMessage)> current;
    {
      std::lock_guard lock(self->mu_);
      // Read again on this turn: the hook may have been replaced since, or cleared, in which case
      // the messages stay held.
      current = self->onMessage_;
      if (!current) return;
      held = self->takeHeldLocked();
    }
    for (auto& m : held)
      current(std::move(m));
  });
}

void DataChannel::onOpen(std::function<void()> hook) {
  auto core = core_.lock();
  if (!core || !hook) return;
  {
    std::lock_guard lock(mu_);
    // While connecting the hook is stored for notifyOpen(). Once the state is Open it is posted
    // directly instead, so a hook set between the change of state and notifyOpen() still runs, and
    // runs once.
    if (state_ == State::Connecting) {
      onOpen_ = std::move(hook);
      return;
    }
  }
  core->thread().post([self = shared_from_this(), hook = std::move(hook)] {
    if (self->state() == State::Open) hook();
  });
}

void DataChannel::onClose(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(hook);
}

void DataChannel::deliver(DataChannelMessage message) {
  std::function<void(DataChannelMessage)> hook;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Closing || state_ == State::Closed) {
      accounts_->dropped(message.data.size());
      return;
    }
    // A non-empty queue makes the message wait even when a hook is set, because the flush posted
    // by onMessage() has yet to run.
    if (!onMessage_ || !held_.empty()) {
      // Kept until a hook is set; beyond the bounds the channel is overrun and the message is
      // dropped.
      const std::size_t cost = message.data.size() + kHeldOverhead;
      bool fits = held_.size() < kMaxHeldMessages && heldBytes_ + cost <= kMaxHeldBytes;
      // The connection's account is charged only if the channel's own bounds hold, and the charge
      // is undone if it goes past the shared bound. Adding first keeps concurrent charges from
      // passing on the same free space.
      if (fits && accounts_->heldBytes.fetch_add(cost) + cost > kMaxHeldBytesPerConnection) {
        accounts_->heldBytes.fetch_sub(cost);
        fits = false;
      }
      if (!fits) {
        accounts_->dropped(message.data.size());
        return;
      }
      heldBytes_ += cost;
      held_.push_back(std::move(message));
      return;
    }
    hook = onMessage_;
  }
  hook(std::move(message));
}

std::deque<DataChannelMessage> DataChannel::takeHeldLocked() {
  std::deque<DataChannelMessage> held;
  held.swap(held_);
  // The account must shrink by exactly what deliver() charged, overhead included, or the
  // connection's other channels would lose that room.
  accounts_->heldBytes.fetch_sub(heldBytes_);
  heldBytes_ = 0;
  return held;
}

std::size_t DataChannel::startClosing() {
  std::deque<DataChannelMessage> dropped;
  {
    std::lock_guard lock(mu_);
    // A channel already Closed must not go back to Closing.
    if (state_ == State::Open || state_ == State::Connecting) state_ = State::Closing;
    dropped = takeHeldLocked();
  }
  for (const auto& m : dropped)
    accounts_->dropped(m.data.size());
  return dropped.size();
}

void DataChannel::notifyOpen() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // The channel may have begun to close between the posting of this call and its turn; the open
    // hook is then skipped.
    if (state_ != State::Open) return;
    hook = std::move(onOpen_);
    onOpen_ = nullptr;
  }
  if (hook) hook();
}

void DataChannel::onBufferedAmountLow(std::size_t threshold, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  bufferedLowThreshold_ = threshold;
  onBufferedLow_ = std::move(hook);
  // Starts from the present amount: with a threshold of 100, a channel at 500 calls the hook once
  // it falls to 100, while one at 50 must first rise above 100.
  bufferedAbove_ = bufferedAmount() > threshold;
}

void DataChannel::setBufferedAmount(std::size_t amount) {
  buffered_.store(amount, std::memory_order_relaxed);
  checkBufferedLow();
}

void DataChannel::checkBufferedLow() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // With a threshold of 100, the amounts 300, 80, 60, 150, 100 call the hook at 80 and at the
    // final 100; 60 does nothing, as the flag was cleared at 80. The hook is copied, not moved, so
    // that it serves later falls too.
    if (bufferedAmount() > bufferedLowThreshold_) {
      bufferedAbove_ = true;
      return;
    }
    if (!bufferedAbove_) return;
    bufferedAbove_ = false;
    hook = onBufferedLow_;
  }
  // Reached from inside usrsctp too: the hook runs on a later turn, where it may send again.
  auto core = core_.lock();
  if (hook && core) {
    core->thread().post([self = shared_from_this(), hook = std::move(hook)] {
      if (self->state() == State::Open) hook();
    });
  }
}

void DataChannel::notifyClosed() {
  std::function<void()> hook;
  std::deque<DataChannelMessage> dropped;
  {
    std::lock_guard lock(mu_);
    // Makes the close hook run at most once, however often this is called. Clearing the other
    // hooks also frees what they captured, which may be a reference to this very channel.
    if (closeNotified_) return;
    closeNotified_ = true;
    hook = std::move(onClose_);
    onMessage_ = nullptr;
    onOpen_ = nullptr;
    onBufferedLow_ = nullptr;
    dropped = takeHeldLocked();
  }
  for (const auto& m : dropped)
    accounts_->dropped(m.data.size());
  if (hook) hook();
}

}  // namespace kelto::rtc
