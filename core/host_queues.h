// The queues from the dispatcher (the UI shell's commands) to the running session: approval
// decisions, messages for the signalling service, and the user's stop. The dispatcher offers
// without waiting ("busy" when full); the session takes them in its Select.
#pragma once

#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/select.h"
#include "core/ipc.h"
#include "core/ws_message.h"

namespace kelto::core {

// The item of a signal queue.
struct signalToken {};

class hostQueues {
 public:
  // The dispatcher's side: false when the queue is full.
  bool offerApproval(approvalDecision d) { return approvals_.trySend(d); }
  bool offerOutgoing(wsMessage m) { return outgoing_.trySend(std::move(m)); }
  // A stop while one is already waiting adds nothing.
  void requestDisconnect() { (void)disconnect_.trySend(signalToken{}); }

  // The session's side: adds the queue to `sel`, with `handler` run on what it takes.
  template <class F>
  Select& onApproval(Select& sel, F handler) {
    return sel.onReceive(approvals_, std::move(handler));
  }
  template <class F>
  Select& onOutgoing(Select& sel, F handler) {
    return sel.onReceive(outgoing_, std::move(handler));
  }
  template <class F>
  Select& onDisconnect(Select& sel, F handler) {
    return sel.onReceive(disconnect_, [h = std::move(handler)](signalToken) mutable { h(); });
  }

  // Takes one item without waiting, for owners that poll.
  std::optional<approvalDecision> takeApproval() { return approvals_.tryReceive(); }
  std::optional<wsMessage> takeOutgoing() { return outgoing_.tryReceive(); }
  bool takeDisconnect() { return disconnect_.tryReceive().has_value(); }

 private:
  Chan<approvalDecision> approvals_{1};
  Chan<wsMessage> outgoing_{32};
  Chan<signalToken> disconnect_{1};
};

}  // namespace kelto::core
