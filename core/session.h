// runSession: one support session, from the opening of its signalling WebSocket to its end.
// Every change of the session's state happens on the session loop, one event at a time.
#pragma once

#include <cstddef>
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

// What the signalling reader may have queued for the session loop before it stops reading: it
// reads the next message only while the messages it queued and the loop has not taken yet hold
// at most this much (each counted by what its decoded fields hold). So one message up to the
// read limit always gets through, the queue holds at most this plus one such message, and the
// rest waits at the service (TCP back-pressure) while the loop is busy. Ordinary traffic
// (offers, candidates, chat, a 6 MiB picture in a chat message and what follows it) stays below
// it and never waits.
inline constexpr std::size_t kSignalQueueBudget = 8 * 1024 * 1024;

// Runs one session and returns when it is over.
void runSession(desktopHost& host, sessionService& service, const sessionMediaFactory& media,
                const createSessionResp& session, const sessionTimings& timings = {});

}  // namespace kelto::core
