# VELM_SANITIZE: "address,undefined" for the asan preset. VELM_FUZZ adds libFuzzer
# coverage to every target and links the fuzz targets with the fuzzer's main.
set(VELM_SANITIZE "" CACHE STRING "Comma-separated -fsanitize list for all targets")

if(VELM_SANITIZE)
  add_compile_options(-fsanitize=${VELM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELM_SANITIZE})
endif()

if(VELM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELM_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# velm_add_fuzzer(name source...): a libFuzzer target, built only with VELM_FUZZ.
function(velm_add_fuzzer name)
  if(NOT VELM_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELM_FUZZERS ${name})
endfunction()
