# TensorFlow from the unpacked tensorflow-cpu wheel (see scripts/setup.sh).
#   TensorFlow::libs  the two shared libraries
#   TensorFlow::cc    their headers, for src/tf/ only
set(TENSORFLOW_ROOT "${CMAKE_SOURCE_DIR}/third_party/tensorflow" CACHE PATH
  "Unpacked TensorFlow: include/ and lib/ with libtensorflow_cc.so.2 and libtensorflow_framework.so.2")
get_filename_component(TENSORFLOW_ROOT_REAL "${TENSORFLOW_ROOT}" REALPATH)
set(TENSORFLOW_LIB_DIR "${TENSORFLOW_ROOT_REAL}/lib")
foreach(lib cc framework)
  if(NOT EXISTS "${TENSORFLOW_LIB_DIR}/libtensorflow_${lib}.so.2")
    message(FATAL_ERROR "TensorFlow not found under ${TENSORFLOW_ROOT}; run scripts/setup.sh")
  endif()
endforeach()

# Imported as shared libraries, so that CMake knows their directory: it goes into the
# build tree's run paths and is replaced by the install tree's own ($ORIGIN) on install.
foreach(lib cc framework)
  add_library(TensorFlow::${lib}_library SHARED IMPORTED)
  set_target_properties(TensorFlow::${lib}_library PROPERTIES
    IMPORTED_LOCATION "${TENSORFLOW_LIB_DIR}/libtensorflow_${lib}.so.2"
    IMPORTED_SONAME "libtensorflow_${lib}.so.2")
endforeach()
add_library(TensorFlow::libs INTERFACE IMPORTED)
target_link_libraries(TensorFlow::libs INTERFACE TensorFlow::cc_library TensorFlow::framework_library)

add_library(TensorFlow::cc INTERFACE IMPORTED)
target_include_directories(TensorFlow::cc SYSTEM INTERFACE "${TENSORFLOW_ROOT_REAL}/include")
target_compile_options(TensorFlow::cc INTERFACE -Wno-deprecated-declarations)
