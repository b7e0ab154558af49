// Whether the peer still sends us anything. The ICE agent keeps no short watch on a working
// pair (its own checks give up only after 50 s), so the transport counts the datagrams it
// receives and looks once a second: a peer silent for `quietLooks` looks in a row is reported
// as gone (the connection is "disconnected"), and the first look that finds traffic again
// reports it back. A working peer is never silent that long: video brings RTCP every second,
// and SCTP heartbeats are answered every few seconds.
#pragma once

#include <cstdint>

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

}  // namespace kelto::rtc
