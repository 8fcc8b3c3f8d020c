# The libraries of the Windows build, as scripts/setup_windows.sh leaves them and
# cmake/mingw-w64-x86_64.cmake finds them; included by Windows projects only.
#   CURL::libcurl, fmt::fmt, nlohmann_json::nlohmann_json, protobuf::libprotobuf,
#   GTest::gtest, ZLIB::ZLIB  their own CMake packages (all static)
#   LibArchive::static        libarchive, static, with zlib only
#   TensorFlow::c             TensorFlow's C API through the import library of its DLL
#                             (bin/ beside it holds the DLL and the two Python-name DLLs
#                             of ours it needs; the toolchain's emulator has them on the path)
#   Protobuf_PROTOC_EXECUTABLE  the host protoc of the same version
if(NOT CMAKE_CROSSCOMPILING OR NOT WIN32)
  message(FATAL_ERROR "configure with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()

find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(protobuf CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)

find_path(LIBARCHIVE_INCLUDE_DIR archive.h REQUIRED)
find_library(LIBARCHIVE_LIBRARY NAMES libarchive.a REQUIRED)
add_library(LibArchive::static STATIC IMPORTED)
set_target_properties(LibArchive::static PROPERTIES IMPORTED_LOCATION "${LIBARCHIVE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBARCHIVE_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;bcrypt")

add_library(TensorFlow::c SHARED IMPORTED)
set_target_properties(TensorFlow::c PROPERTIES
  IMPORTED_LOCATION "${MLWORKER_WIN_TENSORFLOW}/bin/_pywrap_tensorflow_common.dll"
  IMPORTED_IMPLIB "${MLWORKER_WIN_TENSORFLOW}/lib/_pywrap_tensorflow_common.dll.if.lib"
  INTERFACE_INCLUDE_DIRECTORIES "${MLWORKER_WIN_TENSORFLOW}/include")

# windows.h without the old winsock.h, which curl's winsock2.h must precede.
add_compile_definitions(WIN32_LEAN_AND_MEAN)
# The C runtime's localtime_s behind POSIX's localtime_r and gmtime_r (mingw's time.h).
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
