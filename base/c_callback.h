// Callbacks from C libraries (GLib and libnice, OpenSSL's BIOs and verification, usrsctp) are
// static trampolines: each recovers its object from the library's user pointer, runs the
// member that does the work inside guardCallback, and hands anything for others over to its
// owner (a hook that only enqueues, or post()). Nothing may unwind through the library's
// frames: an exception ends at the guard, and the library is told the value it treats as a
// failure. The members report their own errors; what reaches the guard is an exception from a
// hook or an allocation, which the stack treats like a lost packet.
#pragma once

#include <type_traits>
#include <utility>

namespace kelto {

template <class F>
auto guardCallback(std::invoke_result_t<F&> onException, F&& fn) noexcept
    -> std::invoke_result_t<F&> {
  try {
    return fn();
  } catch (...) {
    return onException;
  }
}

template <class F>
void guardCallback(F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    // Nothing to tell a library that expects no answer; see above.
  }
}

}  // namespace kelto
