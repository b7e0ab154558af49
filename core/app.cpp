#include "core/app.h"

#include <memory>

#include "base/env.h"
#include "base/line_reader.h"
#include "base/select.h"
#include "base/task_group.h"
#include "base/utf8.h"
#include "core/build_config.h"
#include "core/device_agent.h"
#include "core/dispatcher.h"
#include "core/native_input.h"
#include "core/net_session_service.h"
#include "core/screen_media.h"
#include "core/supervisor.h"

namespace kelto::core {
namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
constexpr std::size_t kMaxCommandLine = 4 * 1024 * 1024;

void readCommands(desktopHost& host, int fd) {
  LineReader reader(fd, kInitialLineBuffer, kMaxCommandLine);
  for (;;) {
    auto line = reader.next(host.context());
    if (!line || !*line) break;
    auto cmd = decodeIpcCmd(**line);
    if (!cmd || (cmd->Type != "cmd" && cmd->Type != "req")) continue;
    const ipcResp resp = execute(host, *cmd);
    if (cmd->ID != 0) host.ui().write(encodeIpcResp(resp));
  }
  host.cancel();
}

void relayEvents(desktopHost& host, Chan<uiEvent>& events) {
  while (auto e = events.receive(host.context())) {
    host.ui().event(e->kind, e->text);
    host.state().publish();
  }
}

}  // namespace

bool runDesktopCore(const appOptions& options) {
  // Everything the tasks share lives in one object, so that tasks that fail to stop in time
  // can be abandoned together with it.
  struct Runtime {
    Runtime(LineSink& out, Clock& clock)
        : host(Context::root(), out, clock), inputBridge(inputHelper, clock) {}
    desktopHost host;
    Chan<uiEvent> agentEvents{32};
    std::shared_ptr<deviceAgent> agent;  // after agentEvents: its loop ends before they go
    nativeHelper inputHelper;            // kelto-input, for the life of the process
    nativeInputBridge inputBridge;
    std::unique_ptr<sessionService> service = newNetSessionService();
    TaskGroup tasks;  // last: joined before the rest goes
  };
  auto rt = std::make_unique<Runtime>(*options.out, *options.clock);
  desktopHost& host = rt->host;

  const std::string autoApprove = getEnv("TARVO_AUTO_APPROVE");
  host.approval().setAtLaunch(autoApprove == "1", !autoApprove.empty());

  const std::string panelOrigin = envOr("TARVO_PANEL_ORIGIN", kDefaultPanelOrigin);
  rt->agent =
      std::make_shared<deviceAgent>(panelOrigin, host.approval(), rt->agentEvents, *options.clock);
  if (!utf8::trimSpace(panelOrigin).empty()) {
    host.setCurrentAgent(rt->agent);
    rt->agent->Start(host.context());
  }

  rt->tasks.spawn([&host, &events = rt->agentEvents] { relayEvents(host, events); });
  host.media().setEmit([&host](const receiverMediaTransport& t) {
    host.ui().event("media.transport", encodeMediaTransport(t));
  });

  host.state().publish();
  host.ui().event("capabilities", platformCapabilities());

  rt->tasks.spawn([&host, &service = *rt->service, &rt] {
    sessionSupervisor(host, service, screenMediaFactory(rt->inputBridge)).run();
  });
  rt->tasks.spawn([&host, fd = options.inputFd] { readCommands(host, fd); });

  Select(*options.clock).onCancel(host.context(), [] {}).wait();
  const bool stopped = rt->tasks.waitFor(options.stopGrace);
  host.cancel();
  if (!stopped) {
    // The caller ends the process at once; the stuck tasks keep what they use until then.
    static_cast<void>(rt.release());
    return false;
  }
  host.setCurrentAgent(nullptr);  // the agent's loop has ended with the root context
  return true;
}

}  // namespace kelto::core
