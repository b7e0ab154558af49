// Starting a thread without exceptions: a thread the system cannot create (no memory, a limit on
// threads) is an error for the caller to handle, never an abort.
#pragma once

#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace kelto {

// Starts `fn` on a new thread, or says why it could not.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> fn)>;

inline Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return makeError(std::string("cannot start a thread: ") + e.what());
  } catch (const std::bad_alloc&) {
    return makeError("cannot start a thread: out of memory");
  }
}

}  // namespace kelto
