#include "core/host.h"

#include "base/fd.h"
#include "core/build_config.h"

namespace kelto::core {

bool FdLineSink::writeLine(std::string_view line) {
  buf_.assign(line);
  buf_ += '\n';
  return writeAll(fd_, buf_);
}

desktopHost::desktopHost(Context rootCtx, LineSink& sink, Clock& c)
    : ctx(std::move(rootCtx)), clock(c), out(sink) {
  state.protocol = 1;
  state.version = kVersion;
  state.status = "Inicializando...";
  state.server = "Conectando...";
}

void desktopHost::write(std::string_view line) {
  bool ok = false;
  {
    std::lock_guard lock(writeMu);
    ok = !line.empty() && out.writeLine(line);
  }
  if (!ok) cancel();
}

void desktopHost::event(std::string_view kind, std::string_view text) {
  write(encodeEvent(kind, text));
}

ipcSnapshot desktopHost::snapshot() const {
  ipcSnapshot s;
  {
    std::lock_guard lock(mu);
    s = state;
  }
  s.autoApprove = effectiveAutoApprove();
  s.sessionActive = active.load();
  return s;
}

void desktopHost::stateEvent() {
  event("state", encodeSnapshot(snapshot()));
}

void desktopHost::status(std::string_view text) {
  {
    std::lock_guard lock(mu);
    state.status = text;
  }
  stateEvent();
  event("status", text);
}

void desktopHost::clearApproval() {
  std::lock_guard lock(mu);
  state.approvalPending = false;
  state.approval.clear();
}

void desktopHost::updateState(const std::function<void(ipcSnapshot&)>& change) {
  std::lock_guard lock(mu);
  change(state);
}

std::vector<nativeMonitor> desktopHost::captureMonitors() const {
  std::lock_guard lock(captureMu);
  return monitors;
}

std::function<Status(std::int64_t)> desktopHost::captureSelector() const {
  std::lock_guard lock(captureMu);
  return captureSelect;
}

void desktopHost::installCapture(std::vector<nativeMonitor> list,
                                 std::function<Status(std::int64_t)> select) {
  std::lock_guard lock(captureMu);
  monitors = std::move(list);
  captureSelect = std::move(select);
}

void desktopHost::removeCaptureSelect() {
  std::lock_guard lock(captureMu);
  captureSelect = nullptr;
}

void desktopHost::clearMonitors() {
  std::lock_guard lock(captureMu);
  monitors.clear();
}

std::shared_ptr<deviceAgentApi> desktopHost::currentAgent() const {
  std::lock_guard lock(agentMu);
  return agent;
}

void desktopHost::setCurrentAgent(std::shared_ptr<deviceAgentApi> a) {
  std::lock_guard lock(agentMu);
  agent = std::move(a);
}

}  // namespace kelto::core
