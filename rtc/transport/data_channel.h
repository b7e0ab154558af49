// A data channel: one SCTP stream pair of a peer connection, opened with DCEP by the remote
// side or by ours (PeerConnection::createDataChannel: connecting until the peer's ACK). Methods may
// be called from any thread and never wait for the network thread: sends and close are handed
// over to it. Hooks run on the network thread, one at a time, in the order the events happened;
// they must only hand work over to their owner's thread (the network thread moves every
// connection's packets). Messages that arrive before a message hook is set are kept (up to a
// bound per channel and one per connection) and delivered once it is. What arrives once the
// channel is closing is dropped and counted (ChannelAccounts).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/parse/dcep.h"

namespace kelto::rtc {

class PeerConnectionCore;

struct DataChannelMessage {
  bool binary = false;
  std::vector<std::byte> data;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

// Shared by the channels of one connection: the memory their held messages take in all, and
// the messages dropped (past a bound, on a closing channel, on a stream without a channel).
struct ChannelAccounts {
  std::atomic<std::size_t> heldBytes{0};
  std::atomic<std::uint64_t> droppedMessages{0};
  std::atomic<std::uint64_t> droppedBytes{0};
  void dropped(std::size_t bytes) {
    droppedMessages.fetch_add(1, std::memory_order_relaxed);
    droppedBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  enum class State { Connecting, Open, Closing, Closed };

  DataChannel(std::weak_ptr<PeerConnectionCore> core, std::uint16_t stream, dcep::Open params,
              std::size_t maxMessageSize, State initial = State::Open,
              std::shared_ptr<ChannelAccounts> accounts = std::make_shared<ChannelAccounts>());

  const std::string& label() const { return params_.label; }
  const std::string& protocol() const { return params_.protocol; }
  std::uint16_t id() const { return stream_; }
  bool ordered() const { return params_.ordered; }
  const dcep::Open& parameters() const { return params_; }
  State state() const;
  // The largest message the peer accepts (its max-message-size).
  std::size_t maxMessageSize() const { return maxMessageSize_; }

  // The message is copied and queued for the network thread. Messages larger than the peer
  // accepts fail, and so does sending on a channel that is not open or whose queue holds
  // kMaxQueuedBytes already; a failure after the hand-over (the channel closed meanwhile) is
  // not reported.
  Status sendText(std::string_view text);
  Status sendBinary(std::span<const std::byte> data);
  // Closes both directions (our outgoing stream is reset; the peer resets its own in turn).
  void close();

  // Channels the peer opens are open when they are handed over: the hook runs once, soon after
  // it is set, while the channel is still open. For a channel we open it runs once the peer
  // has acknowledged it.
  void onOpen(std::function<void()> hook);

  // Bytes sent on this channel that wait: handed over and not yet sent, or in the connection's
  // queue (not yet taken by SCTP's send buffer). Any thread; a snapshot.
  std::size_t bufferedAmount() const {
    return buffered_.load(std::memory_order_relaxed) + handedOver_.load(std::memory_order_relaxed);
  }
  // Runs when the buffered amount (as bufferedAmount() counts it, handed-over bytes included)
  // falls to `threshold` or below after having been above it.
  void onBufferedAmountLow(std::size_t threshold, std::function<void()> hook);
  void onMessage(std::function<void(DataChannelMessage)> hook);
  void onClose(std::function<void()> hook);

  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
  // Messages held for want of a hook: per channel, and for all the channels of a connection,
  // each counted with its overhead (the message record and its allocation).
  static constexpr std::size_t kMaxHeldMessages = 1024;
  static constexpr std::size_t kMaxHeldBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxHeldBytesPerConnection = 16 * 1024 * 1024;
  static constexpr std::size_t kHeldOverhead = sizeof(DataChannelMessage) + 32;

 private:
  friend class PeerConnectionCore;
  friend class DataChannelRegistry;
  // Network thread only.
  void deliver(DataChannelMessage message);
  void setState(State s);
  // Closing: what is held is dropped (counted) and so is whatever arrives from now on. Returns
  // the number of messages dropped.
  std::size_t startClosing();
  // Releases the held messages from the connection's account; returns them.
  std::deque<DataChannelMessage> takeHeldLocked();
  void notifyOpen();
  void notifyClosed();
  void setBufferedAmount(std::size_t amount);
  // Runs the low-water hook (on a later turn) if the buffered amount has fallen to the
  // threshold since it was last seen above it.
  void checkBufferedLow();
  Status send(std::uint32_t ppid, std::span<const std::byte> data);

  std::weak_ptr<PeerConnectionCore> core_;
  const std::uint16_t stream_;
  const dcep::Open params_;
  const std::size_t maxMessageSize_;

  mutable std::mutex mu_;
  State state_ = State::Open;
  std::function<void(DataChannelMessage)> onMessage_;
  std::function<void()> onClose_;
  std::function<void()> onOpen_;
  std::function<void()> onBufferedLow_;
  std::size_t bufferedLowThreshold_ = 0;
  bool bufferedAbove_ = false;
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::size_t> handedOver_{0};  // sent by callers, not yet run on the thread
  std::deque<DataChannelMessage> held_;
  std::size_t heldBytes_ = 0;  // with kHeldOverhead per message
  bool closeNotified_ = false;
  const std::shared_ptr<ChannelAccounts> accounts_;
  bool dropNoted_ = false;  // the registry has logged a drop on this channel (network thread)
};

}  // namespace kelto::rtc
