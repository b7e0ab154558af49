// Hands the local candidates of one in-process peer connection to the other, holding those
// that come before the other side has its remote description.
#pragma once

#include <mutex>
#include <vector>

#include "rtc/parse/candidate.h"
#include "rtc/transport/peer_connection.h"

namespace kelto::rtc {

class CandidateRelay {
 public:
  // Starts over for a new pair of connections.
  void deliverTo(PeerConnection* pc) {
    std::lock_guard lock(mu_);
    target_ = pc;
    ready_ = false;
    early_.clear();
  }
  void add(const CandidateInit& c) {
    PeerConnection* target = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!ready_) {
        early_.push_back(c);
        return;
      }
      target = target_;
    }
    (void)target->addRemoteCandidate(c);
  }
  void open() {
    std::vector<CandidateInit> early;
    {
      std::lock_guard lock(mu_);
      ready_ = true;
      early.swap(early_);
    }
    for (const auto& c : early)
      (void)target_->addRemoteCandidate(c);
  }

 private:
  std::mutex mu_;
  bool ready_ = false;
  std::vector<CandidateInit> early_;
  PeerConnection* target_ = nullptr;
};

}  // namespace kelto::rtc
