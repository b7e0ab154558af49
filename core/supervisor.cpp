/*
 * Runs sessions one after another on the calling thread: it creates one, hands its code to the
 * snapshot, the UI and the agent, and calls runSession. It then takes all of that back before the
 * next pass. A failed creation is retried after retryPause, with the server origin read from the
 * environment again.
 */
#include "core/supervisor.h"

#include "base/env.h"
#include "base/select.h"
#include "core/build_config.h"

namespace kelto::core {

void sessionSupervisor::run() {
  while (!host_.context().cancelled()) {
    host_.state().status("Criando sessão...");
    const std::string origin = envOr("TARVO_SERVER_HTTP", kDefaultServerOrigin);
    auto created = service_.createSession(host_.context(), origin);
    if (!created) {
      host_.state().status("Servidor indisponível. Tentando novamente...");
      if (!sleepFor(host_.context(), host_.clock(), retryPause)) return;
      continue;
    }
    const createSessionResp& session = *created;
    host_.state().update([&](ipcSnapshot& s) {
      s.code = session.Code;
      s.approvalPending = false;
      s.approval.clear();
      s.tech.clear();
    });
    host_.ui().event("code", session.Code);
    // The agent is looked up again after the session, and may be null either time.
    if (auto agent = host_.currentAgent()) agent->SetCode(session.Code);
    host_.state().publish();
    host_.media().configure(session.Code, session.ICEServers);

    runSession(host_, service_, media_, session, timings_);

    // Reached after a cancellation too, because the loop tests the context only at its top.
    host_.state().setActive(false);
    host_.media().revoke();
    host_.state().clearApproval();
    host_.state().update([](ipcSnapshot& s) {
      s.code.clear();
      s.tech.clear();
    });
    host_.ui().event("code", "");
    if (auto agent = host_.currentAgent()) agent->SetCode("");
    wsMessage endedMsg;
    endedMsg.Type = "session.ended";
    endedMsg.Code = session.Code;
    host_.ui().event("session", encodeWsMessage(endedMsg));
    host_.state().publish();
  }
}

}  // namespace kelto::core
