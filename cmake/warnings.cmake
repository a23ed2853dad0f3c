# Warnings for the project's own targets; generated protobuf sources get the same set
# because protoc's output is clean under it.
add_library(velm_warnings INTERFACE)
target_compile_options(velm_warnings INTERFACE -Wall -Wextra -Wnon-virtual-dtor
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(VELM_WERROR)
  target_compile_options(velm_warnings INTERFACE -Werror)
endif()
