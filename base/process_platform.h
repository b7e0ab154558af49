// What starting a child takes that differs between systems. Used by base/process.cpp only; each
// system's file (process_linux.cpp, process_darwin.cpp) defines these.
#pragma once

#include <spawn.h>

#include "base/result.h"

namespace kelto::process_platform {

// Completes a spawn set-up whose actions already place the child's standard streams so that the
// child starts with descriptors 0, 1 and 2 only: whatever else is open here, close-on-exec or
// not, does not reach it. Streams without an action are inherited as they are.
Status closeOtherDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes);

}  // namespace kelto::process_platform
