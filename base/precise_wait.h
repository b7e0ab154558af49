// Timed waits that end on time. A system may let a timed wait run late so that it can wake
// several threads at once; a thread that paces its output asks for its waits to be cut short of
// that. precise_wait_linux.cpp and precise_wait_darwin.cpp define it.
#pragma once

#include <chrono>

#include "base/result.h"

namespace kelto {

// Asks the system to end the calling thread's timed waits as close to their deadline as it can,
// from now on: a timer slack of 1 us on Linux (the default adds 50 us to each wait), the
// user-interactive quality of service on macOS (whose timers are the least coalesced). An error
// leaves the thread's waits as they were: they still end, a little later.
Status preferPreciseWakeups();

// Sleeps until `deadline` on the steady clock, with one system call and no lock or condition
// (nothing can end it early): for short timed waits, where a condition variable's wake costs
// a second system call.
void sleepUntil(std::chrono::steady_clock::time_point deadline);

// One turn of a thread that spins on the clock for a wait shorter than a sleep's own wake-up:
// the processor's pause hint, which leaves the core to its other thread meanwhile.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kelto
