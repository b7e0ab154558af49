// The signalling service reached over HTTPS and WebSocket (proxies from the environment).
#pragma once

#include <memory>

#include "core/session_service.h"

namespace kelto::core {

std::unique_ptr<sessionService> newNetSessionService();

}  // namespace kelto::core
