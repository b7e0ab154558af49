// runSession: one support session, from the opening of its signalling WebSocket to its end.
// Every change of the session's state happens on the session loop, one event at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/select.h"
#include "base/task_group.h"
#include "core/host.h"
#include "core/session_media.h"
#include "core/session_service.h"

namespace kelto::core {

struct sessionTimings {
  Duration approvalTimeout = std::chrono::seconds(90);
  Duration heartbeat = std::chrono::seconds(20);
  Duration feedback = std::chrono::milliseconds(250);
  Duration report = std::chrono::seconds(2);
  Duration reconnectStep = std::chrono::seconds(1);
  Duration reconnectLimit = std::chrono::seconds(25);
  Duration firstConnectPause = std::chrono::seconds(3);
  std::chrono::milliseconds writeDeadline{5000};
  // How long the user's stop waits (real time) for what the session is doing (a write, a dial)
  // before the session's context is cancelled, which aborts it.
  std::chrono::milliseconds stopGrace{500};
};

// Runs one session and returns when it is over.
void runSession(desktopHost& host, sessionService& service, const sessionMediaFactory& media,
                const createSessionResp& session, const sessionTimings& timings = {});

}  // namespace kelto::core
