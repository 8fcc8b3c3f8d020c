# The worker's messages generated from src/tf/proto/, for the Linux build
# (cmake/Protobuf.cmake) and the Windows one (cmake/WindowsJobs.cmake) alike, by the protoc
# that MLWORKER_PROTOC names (a target or a file) into MLWORKER_PROTO_OUT:
#   MLWORKER_PROTO_SOURCES  the generated .pb.cc files, each depending on the headers of
#                           the files its .proto imports
set(MLWORKER_PROTOS attr_value config event graph op_def summary tensor)
set(MLWORKER_PROTO_OUT "${CMAKE_BINARY_DIR}/proto")
set(MLWORKER_PROTO_SOURCES)
foreach(name ${MLWORKER_PROTOS})
  set(proto "${CMAKE_SOURCE_DIR}/src/tf/proto/${name}.proto")
  set(out "${MLWORKER_PROTO_OUT}/tf/proto/${name}.pb")
  add_custom_command(OUTPUT "${out}.cc" "${out}.h"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${MLWORKER_PROTO_OUT}"
    COMMAND ${MLWORKER_PROTOC} --proto_path "${CMAKE_SOURCE_DIR}/src" --cpp_out "${MLWORKER_PROTO_OUT}" "${proto}"
    DEPENDS "${proto}" ${MLWORKER_PROTOC}
    COMMENT "Generating the messages of ${name}.proto" VERBATIM)
  list(APPEND MLWORKER_PROTO_SOURCES "${out}.cc")
endforeach()
# Imports: a generated file includes the headers of the files it imports.
foreach(name ${MLWORKER_PROTOS})
  file(STRINGS "${CMAKE_SOURCE_DIR}/src/tf/proto/${name}.proto" imports REGEX "^import ")
  foreach(line ${imports})
    string(REGEX REPLACE "^import \"tf/proto/([a-z_]+)\\.proto\";$" "\\1" imported "${line}")
    set_property(SOURCE "${MLWORKER_PROTO_OUT}/tf/proto/${name}.pb.cc" APPEND PROPERTY OBJECT_DEPENDS
      "${MLWORKER_PROTO_OUT}/tf/proto/${imported}.pb.h")
  endforeach()
endforeach()
