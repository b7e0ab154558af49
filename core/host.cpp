/*
 * Wires the parts over one root context and guards the replaceable device agent with a mutex.
 */
#include "core/host.h"

namespace kelto::core {

// ui_ takes ctx_, since rootCtx is already moved from by then.
desktopHost::desktopHost(Context rootCtx, LineSink& sink, Clock& c)
    : ctx_(std::move(rootCtx)), clock_(c), ui_(ctx_, sink, c), state_(ui_, approval_) {}

std::shared_ptr<deviceAgentApi> desktopHost::currentAgent() const {
  std::lock_guard lock(agentMu_);
  return agent_;
}

void desktopHost::setCurrentAgent(std::shared_ptr<deviceAgentApi> a) {
  std::lock_guard lock(agentMu_);
  agent_ = std::move(a);
}

}  // namespace kelto::core
