// The session supervisor: one support session after another, for the life of the process.
#pragma once

#include "core/host.h"

namespace kelto::core {

class sessionSupervisor {
 public:
  explicit sessionSupervisor(desktopHost& host) : host_(host) {}
  // Returns when the root context is cancelled.
  void run();

 private:
  desktopHost& host_;
};

}  // namespace kelto::core
