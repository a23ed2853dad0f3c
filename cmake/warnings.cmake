# Warnings for the project's own targets; generated protobuf sources get the same set
# because protoc's output is clean under it.
add_library(velm_warnings INTERFACE)
target_compile_options(velm_warnings INTERFACE -Wall -Wextra -Wnon-virtual-dtor
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  # GCC 12 at -O2 pairs asio's coroutine-frame operator delete with the wrong allocation
  # function and warns about correct code.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(VELM_WERROR)
  target_compile_options(velm_warnings INTERFACE -Werror)
endif()
