// An error from a failed system call: what was being done, and the system's text for its
// error number ("socket: Too many open files").
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelto {

inline Error errnoError(std::string_view what, int err) {
  std::string message(what);
  message.append(": ").append(std::strerror(err));
  return makeError(std::move(message));
}

}  // namespace kelto
