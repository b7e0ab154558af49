// Pipes and wake-up descriptors, always close-on-exec. What creating them takes differs between
// systems: pipe_linux.cpp (pipe2, eventfd) and pipe_posix.cpp (pipe, then fcntl at once) define
// what this header declares.
#pragma once

#include "base/fd.h"
#include "base/result.h"

namespace kelto {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

enum class PipeMode { kBlocking, kNonBlocking };

// A pipe whose two ends are close-on-exec (and non-blocking with kNonBlocking).
Result<Pipe> makePipe(PipeMode mode = PipeMode::kBlocking);

// A descriptor that poll() finds readable once notify() has run, until drain(): how a thread
// blocked in poll() on other descriptors is woken from another thread or a cancellation
// callback. Notifications before a drain() count as one.
class WakeFd {
 public:
  static Result<WakeFd> create();

  WakeFd(WakeFd&&) noexcept = default;
  WakeFd& operator=(WakeFd&&) noexcept = default;

  // What to poll for POLLIN.
  int fd() const { return wait_.get(); }
  // Makes fd() readable. False only when the descriptor no longer works (errno tells why);
  // one that is still readable from an earlier notify() counts as notified.
  bool notify() const;
  // Makes fd() unreadable again until the next notify(). False as notify().
  bool drain() const;

 private:
  WakeFd(UniqueFd wait, UniqueFd signal) : wait_(std::move(wait)), signal_(std::move(signal)) {}

  UniqueFd wait_;    // polled; read by drain()
  UniqueFd signal_;  // written by notify(); not used where one descriptor does both
};

}  // namespace kelto
