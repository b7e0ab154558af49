# Warnings are errors for our own targets.
add_library(kelto_warnings INTERFACE)
target_compile_options(kelto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
