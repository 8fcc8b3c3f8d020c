# The worker's own protobuf (see scripts/setup.sh) and the messages generated from
# src/tf/proto/ by its protoc.
#   Protobuf::libprotobuf   the static library, built position-independent with hidden
#                           symbols
#   mlworker_tfproto        the generated messages, an object library
#   mlworker_add_message_library(name SOURCES...)
#                           a shared library of code that works on those messages, with
#                           the messages and protobuf linked in and kept local to it
#
# TensorFlow's libraries export a google::protobuf of their own, of another version.
# Ours must never bind to it, nor it to ours, and the two sets of headers never meet in
# one translation unit: code that includes the generated headers includes no TensorFlow
# C++ header, and everything of protobuf in a library of ours is hidden, so that each
# reference binds inside the library at link time. What such a library exports is
# marked MLWORKER_MESSAGES_EXPORT (tf/messages_export.h).
set(PROTOBUF_ROOT "${CMAKE_SOURCE_DIR}/third_party/protobuf" CACHE PATH
  "protobuf built by scripts/setup.sh: include/, lib/libprotobuf.a and bin/protoc")
get_filename_component(PROTOBUF_ROOT_REAL "${PROTOBUF_ROOT}" REALPATH)
if(NOT EXISTS "${PROTOBUF_ROOT_REAL}/lib/libprotobuf.a" OR NOT EXISTS "${PROTOBUF_ROOT_REAL}/bin/protoc")
  message(FATAL_ERROR "protobuf not found under ${PROTOBUF_ROOT}; run scripts/setup.sh")
endif()

add_library(Protobuf::libprotobuf STATIC IMPORTED)
set_target_properties(Protobuf::libprotobuf PROPERTIES IMPORTED_LOCATION "${PROTOBUF_ROOT_REAL}/lib/libprotobuf.a")
target_include_directories(Protobuf::libprotobuf SYSTEM INTERFACE "${PROTOBUF_ROOT_REAL}/include")
target_link_libraries(Protobuf::libprotobuf INTERFACE Threads::Threads)
add_executable(Protobuf::protoc IMPORTED)
set_target_properties(Protobuf::protoc PROPERTIES IMPORTED_LOCATION "${PROTOBUF_ROOT_REAL}/bin/protoc")

set(MLWORKER_PROTOC Protobuf::protoc)
include(${CMAKE_CURRENT_LIST_DIR}/ProtoMessages.cmake)

set(MLWORKER_MESSAGES_HIDDEN -fvisibility=hidden -fvisibility-inlines-hidden)

add_library(mlworker_tfproto OBJECT ${MLWORKER_PROTO_SOURCES})
# Generated code is protoc's, not ours: our warnings are not its concern.
target_compile_options(mlworker_tfproto PRIVATE -w ${MLWORKER_MESSAGES_HIDDEN})
target_include_directories(mlworker_tfproto PUBLIC "${MLWORKER_PROTO_OUT}")
target_link_libraries(mlworker_tfproto PUBLIC Protobuf::libprotobuf)

# Code that works on the messages: our include paths and the messages, hidden.
function(mlworker_compile_messages target)
  target_compile_options(${target} PRIVATE ${MLWORKER_MESSAGES_HIDDEN})
  target_include_directories(${target} PRIVATE src "${MLWORKER_PROTO_OUT}")
  target_include_directories(${target} SYSTEM PRIVATE "${PROTOBUF_ROOT_REAL}/include")
  add_dependencies(${target} mlworker_tfproto)
endfunction()

# A program linked with our protobuf takes all of it: a member of the archive that only
# defines what TensorFlow's libraries also export (the weak vtable of ImplicitWeakMessage)
# is otherwise left out, and the program binds that symbol to TensorFlow's copy.
function(mlworker_use_messages target)
  mlworker_compile_messages(${target})
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,Protobuf::libprotobuf>")
endfunction()

# TensorFlow's C interface for message work: its headers searched after every other
# directory, so that the google/protobuf headers beside them never stand in for ours.
function(mlworker_use_tensorflow_c target)
  target_compile_options(${target} PRIVATE "-idirafter${TENSORFLOW_ROOT_REAL}/include")
endfunction()

function(mlworker_add_message_library name)
  add_library(${name} SHARED ${ARGN} $<TARGET_OBJECTS:mlworker_tfproto>)
  mlworker_compile_messages(${name})
  target_include_directories(${name} PUBLIC src)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  # All of protobuf goes in: the linker takes a weak definition (a vtable, say) from a
  # shared library before it pulls the archive's member, and TensorFlow's libraries,
  # which the message work calls through their C interface, export one of each.
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,Protobuf::libprotobuf>")
endfunction()
