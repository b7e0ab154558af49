// Preparation of the process environment before anything else runs.
#pragma once

#include <functional>

namespace kelto::core {

// When the launcher says the brand is resolved, returns an operation that puts the three brand
// variables back as they are now (so a ".env" file cannot change them); otherwise a no-op.
std::function<void()> preserveDesktopBrandEnvironment();

// Marks the environment for child processes, loads the ".env" file of TARVO_DESKTOP_DIR (an
// absolute folder) around the brand protection, and sets the client OS default.
void prepareEnvironment();

}  // namespace kelto::core
