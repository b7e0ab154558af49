# Warnings are errors for our own targets.
add_library(kelto_warnings INTERFACE)
target_compile_options(kelto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
# GCC 12 raises -Wrestrict on std::string copies, and -Wmaybe-uninitialized on an engaged check
# of a std::optional holding a std::set, in optimised builds (known false alarms).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kelto_warnings INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
endif()
