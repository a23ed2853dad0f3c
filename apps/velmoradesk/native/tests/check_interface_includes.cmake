# Fails when the interface layer or the client includes a header of the core, the transport or
# the media crates: those parts must compile for Windows, where the transport's headers do not.
#   cmake -DROOT=<apps/velmoradesk/native> -P check_interface_includes.cmake
cmake_minimum_required(VERSION 3.25)
set(offenders)
foreach(folder schema src/api client include)
  file(GLOB_RECURSE sources ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.h)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include [<\"]velm/(core|net|stream|media)/")
    if(includes)
      list(APPEND offenders "${source}: ${includes}")
    endif()
  endforeach()
endforeach()
if(offenders)
  string(REPLACE ";" "\n  " listing "${offenders}")
  message(FATAL_ERROR "the interface layer reaches core or transport headers:\n  ${listing}")
endif()
