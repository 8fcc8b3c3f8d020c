# The jobs DLL of the Windows build (cmake/WindowsBuild.cmake includes this):
#   mlworker_jobs.dll  the same files as Linux's libmlworker_jobs.so (the TensorFlow
#                      layer, its message work with our messages and protobuf linked in,
#                      the jobs), beside mlworker.exe, where the launcher loads it; it
#                      reaches TensorFlow through the import library of its DLL
#   mlworker_windows_jobs  the archive of those files the DLL takes whole, which the
#                      TensorFlow layer's tests link too
set(MLWORKER_PROTOC "${Protobuf_PROTOC_EXECUTABLE}")
include(${CMAKE_CURRENT_LIST_DIR}/ProtoMessages.cmake)
add_library(mlworker_windows_messages OBJECT ${MLWORKER_PROTO_SOURCES})
# Generated code is protoc's, not ours: our warnings are not its concern.
target_compile_options(mlworker_windows_messages PRIVATE -w)
target_include_directories(mlworker_windows_messages PUBLIC "${MLWORKER_PROTO_OUT}")
target_link_libraries(mlworker_windows_messages PUBLIC protobuf::libprotobuf)

# The jobs' code, the same files as Linux's libmlworker_jobs.so, in one archive: the DLL
# takes all of it, and the tests of the TensorFlow layer (cmake/WindowsTests.cmake) link
# what they call, since the DLL exports nothing but the jobs entry.
set(MLWORKER_WINDOWS_JOBS_SOURCES ${MLWORKER_JOBS_SOURCES})
list(REMOVE_ITEM MLWORKER_WINDOWS_JOBS_SOURCES src/jobs/job_entry.cc)
add_library(mlworker_windows_jobs STATIC ${MLWORKER_TF_SOURCES} ${MLWORKER_MESSAGE_SOURCES} ${MLWORKER_WINDOWS_JOBS_SOURCES}
  $<TARGET_OBJECTS:mlworker_outcome> $<TARGET_OBJECTS:mlworker_windows_messages>)
target_link_libraries(mlworker_windows_jobs PUBLIC mlworker_base mlworker_windows_messages TensorFlow::c)

# One DLL exports only what is marked for export (the jobs entry), so TensorFlow's
# protobuf inside its own DLL and ours inside this one never meet.
add_library(mlworker_jobs SHARED src/jobs/job_entry.cc)
# Its import library stays apart from that of the launcher test's stand-in of the same name.
set_target_properties(mlworker_jobs PROPERTIES PREFIX "" ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/import")
target_link_libraries(mlworker_jobs PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,mlworker_windows_jobs>")
add_dependencies(mlworker mlworker_jobs)

# The records' CRC-32C comes from Boost's header-only boost/crc.hpp: Debian's libboost-dev
# (scripts/setup.sh) serves the cross-build as it is, through a folder that holds Boost
# alone, so that no other Linux header stands in for one of mingw's.
find_path(MLWORKER_BOOST_INCLUDE_DIR boost/crc.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(MLWORKER_WINDOWS_BOOST "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${MLWORKER_WINDOWS_BOOST}")
file(CREATE_LINK "${MLWORKER_BOOST_INCLUDE_DIR}/boost" "${MLWORKER_WINDOWS_BOOST}/boost" SYMBOLIC)
target_include_directories(mlworker_windows_jobs SYSTEM PRIVATE "${MLWORKER_WINDOWS_BOOST}")
