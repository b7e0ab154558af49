// Whether the peer still sends us anything. The ICE agent keeps no short watch on a working
// pair (its own checks give up only after 50 s), so the transport counts the datagrams it
// receives and looks once a second: a peer silent for `quietLooks` looks in a row is reported
// as gone (the connection is "disconnected"), and the first look that finds traffic again
// reports it back. A working peer is never silent that long: video brings RTCP every second,
// and SCTP heartbeats are answered every few seconds.
//
// Consent to send (RFC 7675, `IceConsent`): we keep sending on a pair only while the peer shows
// it still wants our traffic. The agent's own keepalive checks would say so, but libnice keeps
// STUN to itself and stops sending only 50 s after the last answer; the transport sees every
// other datagram the peer sends (DTLS, SRTP, SRTCP: some every second or two from a working
// peer, as above). Each renews consent, and so does the agent's report of a working pair; 30 s
// without either and consent has expired: nothing more is sent, media or data, and the
// transport reports the connection failed. Expiry is final (a datagram heard later renews
// nothing): only a new connection, with checks of its own, sends again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace kelto::rtc {

class IceLiveness {
 public:
  enum class Change { None, Lost, Back };

  explicit IceLiveness(int quietLooks) : quietLooks_(quietLooks) {}

  // One look, given the number of datagrams received so far.
  Change look(std::uint64_t received) {
    if (received != seen_) {
      seen_ = received;
      quiet_ = 0;
      if (!lost_) return Change::None;
      lost_ = false;
      return Change::Back;
    }
    if (lost_ || ++quiet_ < quietLooks_) return Change::None;
    lost_ = true;
    return Change::Lost;
  }

 private:
  int quietLooks_;
  int quiet_ = 0;
  bool lost_ = false;
  std::uint64_t seen_ = 0;
};

class IceConsent {
 public:
  static constexpr Duration kTimeout = std::chrono::seconds(30);

  // Consent starts when the agent is made: nothing is sent before a pair works anyway.
  explicit IceConsent(Clock& clock) : clock_(clock), last_(ticks(clock.now())) {}

  // The agent's checks found the pair working: the peer's answer is consent from now on, unless
  // its expiry has been reported already (the network thread).
  void grant() {
    if (reported_) return;
    last_.store(ticks(clock_.now()), std::memory_order_release);
    expired_.store(false, std::memory_order_release);
  }
  // The peer was heard (the network thread). Too late once kTimeout has passed since the last
  // renewal: consent has expired already.
  void renew() {
    if (expired_.load(std::memory_order_acquire)) return;
    const std::int64_t now = ticks(clock_.now());
    if (now - last_.load(std::memory_order_acquire) >= ticks(kTimeout)) {
      expired_.store(true, std::memory_order_release);
      return;
    }
    last_.store(now, std::memory_order_release);
  }
  // Whether we may still send (any thread): less than kTimeout since the last renewal.
  bool granted() const {
    return !expired_.load(std::memory_order_acquire) &&
           ticks(clock_.now()) - last_.load(std::memory_order_acquire) < ticks(kTimeout);
  }
  // True once, at the first call after consent has run out (the network thread's looks).
  bool expire() {
    if (reported_ || granted()) return false;
    expired_.store(true, std::memory_order_release);
    reported_ = true;
    return true;
  }

 private:
  static std::int64_t ticks(TimePoint t) { return t.time_since_epoch().count(); }
  static std::int64_t ticks(Duration d) { return d.count(); }

  Clock& clock_;
  std::atomic<std::int64_t> last_;
  std::atomic<bool> expired_{false};
  bool reported_ = false;  // the network thread's
};

}  // namespace kelto::rtc
