// desktopHost: the one central object of kelto-desk-core, a composition of named parts that
// callers take by reference:
//   ui()        the link to the UI shell: its writer and the platform requests (ui_link.h)
//   approval()  the auto-approve setting (auto_approve.h)
//   state()     the state the UI shell sees and whether a session is active (session_state.h)
//   capture()   the running session's capture controls (capture_controls.h)
//   queues()    the queues from the dispatcher to the running session (host_queues.h)
//   media()     the receiver's media bridge (media_bridge.h)
// and the current device agent. Each part guards itself; none calls another under its lock.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "core/auto_approve.h"
#include "core/capture_controls.h"
#include "core/device_agent_api.h"
#include "core/host_queues.h"
#include "core/media_bridge.h"
#include "core/session_state.h"
#include "core/ui_link.h"

namespace kelto::core {

class desktopHost {
 public:
  desktopHost(Context ctx, LineSink& out, Clock& clock = systemClock());
  desktopHost(const desktopHost&) = delete;
  desktopHost& operator=(const desktopHost&) = delete;

  // The root context: cancelled by "shutdown", the end of the input or a failed write.
  const Context& context() const { return ctx_; }
  void cancel() const { ctx_.cancel(); }
  Clock& clock() const { return clock_; }

  uiLink& ui() { return ui_; }
  autoApprove& approval() { return approval_; }
  sessionState& state() { return state_; }
  captureControls& capture() { return capture_; }
  hostQueues& queues() { return queues_; }
  receiverMediaBridge& media() { return media_; }

  std::shared_ptr<deviceAgentApi> currentAgent() const;
  void setCurrentAgent(std::shared_ptr<deviceAgentApi> agent);

 private:
  const Context ctx_;
  Clock& clock_;
  uiLink ui_;
  autoApprove approval_;
  sessionState state_;
  captureControls capture_;
  hostQueues queues_;
  receiverMediaBridge media_;

  mutable std::mutex agentMu_;
  std::shared_ptr<deviceAgentApi> agent_;
};

}  // namespace kelto::core
