#include "core/session_state.h"

#include "core/build_config.h"

namespace kelto::core {

sessionState::sessionState(uiLink& ui, const autoApprove& approve) : ui_(ui), approve_(approve) {
  state_.protocol = 1;
  state_.version = kVersion;
  state_.status = "Inicializando...";
  state_.server = "Conectando...";
}

ipcSnapshot sessionState::snapshot() const {
  ipcSnapshot s;
  {
    std::lock_guard lock(mu_);
    s = state_;
  }
  s.autoApprove = approve_.effective();
  s.sessionActive = active_.load();
  return s;
}

void sessionState::update(const std::function<void(ipcSnapshot&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

void sessionState::clearApproval() {
  std::lock_guard lock(mu_);
  state_.approvalPending = false;
  state_.approval.clear();
}

void sessionState::publish() {
  ui_.event("state", encodeSnapshot(snapshot()));
}

void sessionState::status(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    state_.status = text;
  }
  publish();
  ui_.event("status", text);
}

}  // namespace kelto::core
