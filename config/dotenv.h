// The optional ".env" file of the desktop folder.
#pragma once

#include <string>

namespace kelto::config {

// Loads NAME=value lines from `path` into the environment, never replacing a variable that
// already holds a non-blank value. A missing file, a malformed line or a line over 64 KiB is
// not reported: loading skips the line or stops there.
void LoadDotEnv(const std::string& path);

}  // namespace kelto::config
