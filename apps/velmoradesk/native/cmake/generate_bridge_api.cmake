# Writes the two generated headers that both halves of the bridge include:
#   velm_bridge_fingerprint.h  the API fingerprint: the first 4 bytes of SHA-256 over
#                              bridge.proto followed by bridge_ops.def
#   bridge_schema_data.inc     the compiled descriptor set of bridge.proto as a byte list, read by
#                              the strict decoder
# Usage: cmake -DPROTO=<bridge.proto> -DOPS=<bridge_ops.def> -DDESC=<descriptor set>
#              -DOUT=<folder> -P generate_bridge_api.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var PROTO OPS DESC OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate_bridge_api.cmake: ${var} is not set")
  endif()
endforeach()

# Hash both files' bytes, one after the other.
set(joined ${OUT}/bridge_api_joined.bin)
file(READ ${PROTO} proto_text)
file(READ ${OPS} ops_text)
file(WRITE ${joined} "${proto_text}${ops_text}")
file(SHA256 ${joined} digest)
file(REMOVE ${joined})
string(SUBSTRING ${digest} 0 8 fingerprint)

set(header "/* Generated from bridge.proto and bridge_ops.def; do not edit. */\n")
string(APPEND header "#ifndef VELM_BRIDGE_FINGERPRINT_H\n#define VELM_BRIDGE_FINGERPRINT_H\n")
string(APPEND header "#define VELM_BRIDGE_API_FINGERPRINT 0x${fingerprint}u\n#endif\n")
file(WRITE ${OUT}/velm_bridge_fingerprint.h "${header}")

file(READ ${DESC} desc_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," desc_bytes "${desc_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" desc_bytes "${desc_bytes}")
file(WRITE ${OUT}/bridge_schema_data.inc
     "// Generated: the descriptor set of bridge.proto; do not edit.\n${desc_bytes}\n")
