// The shape every protocol layer above ICE shares (DTLS, DTLS-SRTP, SCTP): a layer holds the
// way down to the layer below (a function that sends one datagram), takes what that layer
// received through incoming(), delivers what it decoded up through one hook and reports its
// state up through another. A layer wraps exactly one C library; this base holds none.
//
// States only move forward: Idle, Connecting, Connected, then Failed or Closed, both final.
// Each change is reported once. A layer its owner closes (close()) reports nothing more, and
// delivers nothing more either. Lives on the network thread, like the layers: every method is
// called there and every hook runs there.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/result.h"
#include "rtc/transport/network_thread.h"

namespace kelto::rtc {

// In the order a layer goes through them; Failed and Closed are both final.
enum class TransportState { Idle, Connecting, Connected, Failed, Closed };

// `Message` is what the layer delivers up: the bytes of one record for DTLS, one whole message
// with its stream for SCTP.
template <class Message>
class Transport {
 public:
  // Sends one datagram (or packet) through the layer below.
  using Down = std::function<Status(std::span<const std::byte>)>;
  struct Hooks {
    std::function<void(Message)> received;
    // The new state, and why for Failed and for Closed by the peer.
    std::function<void(TransportState, const std::string& reason)> state;
  };

  Transport(NetworkThread& thread, Down down, Hooks hooks)
      : thread_(thread), down_(std::move(down)), hooks_(std::move(hooks)) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One datagram (or packet) from the layer below.
  virtual void incoming(std::span<const std::byte> data) = 0;

  TransportState state() const { return state_; }
  bool connected() const { return state_ == TransportState::Connected; }
  // Failed or closed: nothing comes up any more.
  bool finished() const {
    return state_ == TransportState::Failed || state_ == TransportState::Closed;
  }

 protected:
  NetworkThread& thread() const { return thread_; }
  const Down& down() const { return down_; }
  // Sends through the layer below, whatever this layer's state: a closing layer's last words
  // (close_notify, an SCTP abort) must still reach the peer.
  Status sendDown(std::span<const std::byte> data) const {
    if (!down_) return makeError("no layer below");
    return down_(data);
  }
  // Hands a message up unless the layer has finished.
  void deliver(Message message) {
    if (!finished() && hooks_.received) hooks_.received(std::move(message));
  }
  // Moves forward to `next` and reports it. Nothing changes once finished, nor for a state at
  // or before the current one (a late Connecting after Connected). False when nothing changed.
  bool moveTo(TransportState next, const std::string& reason = {}) {
    if (finished() || next <= state_) return false;
    state_ = next;
    if (hooks_.state) hooks_.state(next, reason);
    return true;
  }
  // The owner's close: finished, without a word up.
  void stopSilently() {
    if (!finished()) state_ = TransportState::Closed;
  }

 private:
  NetworkThread& thread_;
  Down down_;
  Hooks hooks_;
  TransportState state_ = TransportState::Idle;
};

}  // namespace kelto::rtc
