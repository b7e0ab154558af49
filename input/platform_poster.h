// The event poster of the platform the helper runs on.
#pragma once

#include <memory>

#include "base/result.h"
#include "input/event_poster.h"

namespace kelto::input {

// Connects to the platform's input services; an error when they cannot be reached.
Result<std::unique_ptr<EventPoster>> openPlatformPoster();

}  // namespace kelto::input
