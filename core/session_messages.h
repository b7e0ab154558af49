// What a session does with the signalling service's messages and with the UI shell's answers
// and messages: the host's state and events, the approval and its deadline, the media's offers
// and candidates, and what goes back to the service. One call at a time on the session loop;
// no thread, timer or connection of its own: the session (session.cpp) feeds it from its loop,
// and the core_signal_messages fuzz target drives it directly.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "core/host.h"
#include "core/session_media.h"
#include "core/ws_message.h"

namespace kelto::core {

// A message of this type and nothing else.
wsMessage typedSignal(std::string type);

class sessionMessages {
 public:
  // Sends a message to the service; false when it could not be written.
  using sendFn = std::function<bool(const wsMessage&)>;

  // `code` is the session's; messages naming another are ignored. The user has
  // `approvalTimeout` on `clock` to answer a request.
  sessionMessages(desktopHost& host, sessionMedia& media, std::string code, Clock& clock,
                  Duration approvalTimeout, sendFn send);

  // A message from the service.
  void onMessage(wsMessage m);
  // The user's answer to the approval request on screen (stale answers are ignored).
  void onApprovalDecision(const approvalDecision& d);
  // A message the UI shell sends: call signalling goes through the host's media control,
  // anything else to the service while the session is approved.
  void onOutgoing(wsMessage m);
  // When the user must have answered by; none while no request waits.
  std::optional<TimePoint> approvalDeadline() const { return approvalDeadline_; }
  // The deadline passed: the request is refused.
  void approvalExpired();

  // The session is over: the service ended it, or end() was called.
  bool over() const { return over_; }
  void end() { over_ = true; }

 private:
  void approvalRequired(const wsMessage& m);
  void relayChat(const wsMessage& m);
  void reportError(const wsMessage& m);

  desktopHost& host_;
  sessionMedia& media_;
  const std::string code_;
  Clock& clock_;
  const Duration approvalTimeout_;
  const sendFn send_;
  std::optional<TimePoint> approvalDeadline_;
  bool over_ = false;
};

}  // namespace kelto::core
