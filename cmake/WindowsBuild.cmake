# The Windows cross-build (configure with
# -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake; scripts/build_windows.sh does):
#   mlworker_base  common, host, bottlenecks on the platform layer's Windows side, with
#                  SHA-1 and SHA-256 from Windows' own CNG
#   mlworker.exe   the launcher; it loads mlworker_jobs.dll beside it for a job
#   mlworker_jobs.dll  the jobs, over TensorFlow's DLL (cmake/WindowsJobs.cmake)
#   the tests      cmake/WindowsTests.cmake, the TensorFlow layer's over the jobs' archive
# Included by CMakeLists.txt after its lists of sources.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)

set(MLWORKER_WINDOWS_BASE_SOURCES ${MLWORKER_BASE_SOURCES})
list(REMOVE_ITEM MLWORKER_WINDOWS_BASE_SOURCES src/common/sha1.cc src/common/sha256.cc)
list(APPEND MLWORKER_WINDOWS_BASE_SOURCES src/common/digests_win32.cc)
add_library(mlworker_base STATIC ${MLWORKER_WINDOWS_BASE_SOURCES})
target_include_directories(mlworker_base PUBLIC src)
target_link_libraries(mlworker_base PUBLIC nlohmann_json::nlohmann_json fmt::fmt mlworker_platform
  PRIVATE CURL::libcurl LibArchive::static bcrypt)

add_executable(mlworker src/launcher/main.cc)
target_link_libraries(mlworker PRIVATE mlworker_launcher)

include(${CMAKE_CURRENT_LIST_DIR}/WindowsJobs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsPlatformTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackage.cmake)
