# Warnings are errors for our own targets.
add_library(kelto_warnings INTERFACE)
target_compile_options(kelto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
# GCC 12 raises -Wrestrict on std::string copies, -Wmaybe-uninitialized on an engaged check of a
# std::optional holding a std::set, and -Wmismatched-new-delete on an Asio coroutine frame (its
# operator new uses aligned_alloc, its operator delete frees it) inlined into its caller, in
# optimised builds (known false alarms).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kelto_warnings INTERFACE -Wno-restrict -Wno-maybe-uninitialized
    -Wno-mismatched-new-delete)
endif()
