// Counts the allocations of a test program that links allocation_counter.cpp (which replaces
// the global operator new), for tests that require none. The replacement lives in its own file
// so the compiler never sees it inlined beside the code that allocates.
#pragma once

#include <cstdint>

namespace kelto::rtc {

std::uint64_t allocationCount();

}  // namespace kelto::rtc
