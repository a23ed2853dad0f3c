# Fails unless the library's defined dynamic symbols are exactly the velm_* entry points that
# the C header declares. Run by CTest:
#   cmake -DNM=<nm> -DLIBRARY=<libvelm_bridge.so> -DHEADER=<velm_bridge.h> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)

file(READ ${HEADER} header)
string(REGEX MATCHALL "VELM_BRIDGE_EXPORT[^(]*[ *](velm_[a-z_]+)\\(" declarations "${header}")
set(expected)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ *](velm_[a-z_]+)\\($" "\\1" name "${declaration}")
  list(APPEND expected ${name})
endforeach()
list(SORT expected)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(actual)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND actual ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT actual)

list(LENGTH expected expected_count)
if(expected_count EQUAL 0)
  message(FATAL_ERROR "no entry points found in ${HEADER}")
endif()
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ from the C header's entry points\n"
                      "  exported: ${actual}\n  declared: ${expected}")
endif()
message(STATUS "exports: ${actual}")
