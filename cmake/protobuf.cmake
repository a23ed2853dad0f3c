# velm_protobuf_generate(<target> ROOT <import root> OUT <dir> PROTOS <files...>
#                        [IMPORTS <extra import roots...>])
# Runs protoc on each schema with paths relative to ROOT, so that "velm/proto/x.proto"
# generates OUT/velm/proto/x.pb.{h,cc} and generated includes match the import paths.
# Every schema depends on all schemas of the call, which is enough for their imports.
function(velm_protobuf_generate target)
  cmake_parse_arguments(ARG "" "ROOT;OUT" "PROTOS;IMPORTS" ${ARGN})
  set(import_flags -I${ARG_ROOT})
  foreach(dir IN LISTS ARG_IMPORTS)
    list(APPEND import_flags -I${dir})
  endforeach()
  set(outputs)
  foreach(proto IN LISTS ARG_PROTOS)
    file(RELATIVE_PATH rel ${ARG_ROOT} ${proto})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(out_h ${ARG_OUT}/${stem}.pb.h)
    set(out_cc ${ARG_OUT}/${stem}.pb.cc)
    add_custom_command(
      OUTPUT ${out_h} ${out_cc}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUT}
      COMMAND protobuf::protoc --cpp_out=${ARG_OUT} ${import_flags} ${proto}
      DEPENDS ${ARG_PROTOS} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND outputs ${out_h} ${out_cc})
  endforeach()
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC ${ARG_OUT})
endfunction()
