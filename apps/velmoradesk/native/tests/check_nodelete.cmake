# Fails unless the library is marked never to be unloaded (linked with -z nodelete): exit must
# not unmap it under threads that still run. Run by CTest:
#   cmake -DREADELF=<readelf> -DLIBRARY=<libvelm_bridge.so> -P check_nodelete.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "FLAGS_1[^\n]*NODELETE")
  message(FATAL_ERROR "${LIBRARY} is not marked NODELETE")
endif()
