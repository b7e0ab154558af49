/*
 * Runs sessions one after another until the root context is cancelled. Each pass creates a
 * session, publishes its code to the host state, the agent and the media, hands over to
 * runSession, then withdraws all of that before the next pass. A failed creation waits retryPause
 * and tries again.
 */
#include "core/supervisor.h"

#include "base/env.h"
#include "base/select.h"
#include "core/build_config.h"

namespace kelto::core {

void sessionSupervisor::run() {
  while (!host_.ctx.cancelled()) {
    host_.status("Criando sessão...");
    const std::string origin = envOr("TARVO_SERVER_HTTP", kDefaultServerOrigin);
    auto created = service_.createSession(host_.ctx, origin);
    if (!created) {
      host_.status("Servidor indisponível. Tentando novamente...");
      // A false result means the context ended during the pause, so the supervisor stops too.
      if (!sleepFor(host_.ctx, host_.clock, retryPause)) return;
      continue;
    }
    const createSessionResp& session = *created;
    host_.updateState([&](ipcSnapshot& s) {
      s.code = session.Code;
      s.approvalPending = false;
      s.approval.clear();
      s.tech.clear();
    });
    host_.event("code", session.Code);
    if (auto agent = host_.currentAgent()) agent->SetCode(session.Code);
    host_.stateEvent();
    host_.media.configure(session.Code, session.ICEServers);

    runSession(host_, service_, media_, session, timings_);

    host_.active = false;
    host_.media.revoke();
    host_.clearApproval();
    host_.updateState([](ipcSnapshot& s) {
      s.code.clear();
      s.tech.clear();
    });
    host_.event("code", "");
    if (auto agent = host_.currentAgent()) agent->SetCode("");
    wsMessage endedMsg;
    endedMsg.Type = "session.ended";
    // `session` refers into `created`, which lives until this pass ends, so the code survives the
    // clearing of the state.
    endedMsg.Code = session.Code;
    host_.event("session", encodeWsMessage(endedMsg));
    host_.stateEvent();
  }
}

}  // namespace kelto::core
