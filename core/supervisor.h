// The session supervisor: one support session after another, for the life of the process.
#pragma once

#include <memory>

#include "core/host.h"
#include "core/session.h"
#include "core/session_media.h"
#include "core/session_service.h"

namespace kelto::core {

class sessionSupervisor {
 public:
  sessionSupervisor(desktopHost& host, sessionService& service, sessionMediaFactory media,
                    sessionTimings timings = {})
      : host_(host), service_(service), media_(std::move(media)), timings_(timings) {}

  // Returns when the root context is cancelled.
  void run();

  Duration retryPause = std::chrono::seconds(3);

 private:
  desktopHost& host_;
  sessionService& service_;
  sessionMediaFactory media_;
  sessionTimings timings_;
};

}  // namespace kelto::core
