// Counts the allocations, and the bytes they ask for, of a test program that links
// allocation_counter.cpp (which replaces the global operator new), for tests that require none
// or bound them. The replacement lives in its own file so the compiler never sees it inlined
// beside the code that allocates.
#pragma once

#include <cstdint>

namespace kelto::rtc {

std::uint64_t allocationCount();
std::uint64_t allocatedByteCount();

}  // namespace kelto::rtc
