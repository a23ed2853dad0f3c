# Fails when a source file includes a header of a layer above its own. Run by CTest:
#   cmake -DROOT=<source dir> -P check_layering.cmake
# Layers, lowest first. A file may include its own layer and any layer listed before it.
#   crates:            base < proto < net < core < stream, and base < proto < media < stream
#                      (media knows nothing of the network or the core)
#   inside velm_core:  transport (socket, router, rendezvous, path) < auth < state < session < lib
# A crate folder's src/, include/velm/<crate>/ and fuzz/ belong to the crate; inside velm_core
# the first folder under src/ or include/velm/core/ names the layer.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_layering.cmake")
endif()

# What each crate may include besides itself.
set(allowed_base "")
set(allowed_proto base)
set(allowed_net base proto)
set(allowed_core base proto net)
set(allowed_media base proto)
set(allowed_stream base proto net core media)
set(core_order transport auth state session lib)
set(transport_folders socket router rendezvous path)

# The layer of an included "velm/..." header, or "" for a header of no layer we check.
function(header_layer header out_crate out_core)
  set(crate "")
  set(core "")
  if(header MATCHES "^velm/(base|proto|net|core|media|stream)/")
    set(crate ${CMAKE_MATCH_1})
  endif()
  if(crate STREQUAL "core" AND header MATCHES "^velm/core/([a-z_]+)/")
    set(folder ${CMAKE_MATCH_1})
    if(folder IN_LIST transport_folders)
      set(core transport)
    elseif(folder IN_LIST core_order)
      set(core ${folder})
    endif()
  endif()
  set(${out_crate} "${crate}" PARENT_SCOPE)
  set(${out_core} "${core}" PARENT_SCOPE)
endfunction()

# The layer of a file by its path under crates/: that of the header path it would have
# ("crates/core/src/auth/x.cpp" counts as "velm/core/auth/x.cpp").
function(file_layer path out_crate out_core)
  set(as_header "")
  if(path MATCHES "^crates/(base|proto|net|core|media|stream)/include/(velm/.*)$")
    set(as_header ${CMAKE_MATCH_2})
  elseif(path MATCHES "^crates/(base|proto|net|core|media|stream)/(src|fuzz)/(.*)$")
    set(as_header "velm/${CMAKE_MATCH_1}/${CMAKE_MATCH_3}")
  endif()
  header_layer("${as_header}" crate core)
  set(${out_crate} "${crate}" PARENT_SCOPE)
  set(${out_core} "${core}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/crates/*.hpp ${ROOT}/crates/*.cpp)
set(violations 0)
set(checked 0)
foreach(path IN LISTS files)
  file_layer("${path}" file_crate file_core)
  if(file_crate STREQUAL "")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  list(FIND core_order "${file_core}" file_core_rank)
  file(STRINGS ${ROOT}/${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"velm/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    header_layer("${header}" inc_crate inc_core)
    if(inc_crate STREQUAL "")
      continue()
    endif()
    if(NOT inc_crate STREQUAL file_crate AND NOT inc_crate IN_LIST allowed_${file_crate})
      message(SEND_ERROR "${path}: crate ${file_crate} includes ${header} of crate ${inc_crate}")
      math(EXPR violations "${violations} + 1")
      continue()
    endif()
    if(inc_crate STREQUAL "core" AND file_crate STREQUAL "core" AND NOT inc_core STREQUAL "")
      list(FIND core_order ${inc_core} inc_core_rank)
      if(file_core_rank EQUAL -1 AND path MATCHES "^crates/core/fuzz/")
        # Fuzz targets sit on top of the crate, like its tests.
        continue()
      endif()
      if(file_core_rank EQUAL -1)
        # A file outside the layer folders (a private helper at the root of src/) may be used
        # by any layer, so it may include only the lowest one.
        set(file_core_rank 0)
        set(file_core "root of the crate")
      endif()
      if(inc_core_rank GREATER file_core_rank)
        message(SEND_ERROR
                "${path}: ${file_core} includes ${header} of ${inc_core}, a higher layer")
        math(EXPR violations "${violations} + 1")
      endif()
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source files found under ${ROOT}/crates")
endif()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) reach a higher layer")
endif()
message(STATUS "layering: ${checked} files, every include goes to the same or a lower layer")
