# The Windows cross-build of what needs no TensorFlow (configure with
# -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake; scripts/build_windows.sh does):
#   mlworker_base  common, host, bottlenecks on the platform layer's Windows side, with
#                  SHA-1 and SHA-256 from Windows' own CNG
#   mlworker.exe   the launcher; it loads mlworker_jobs.dll beside it for a job
#   base_tests     the base's tests, run whole under Wine (one process, not one per case:
#                  a Wine process costs far more to start than a test case to run)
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

# The base's tests that hold on Windows. Left out, each for its reason:
#   archive_test, temporary_files_test, work_directory_test, bottleneck_store_test,
#   shard_ledger_test, http_client_test, job_control_test, model_replacement_test
#       they need tests/support's stand-in host (cpp-httplib, not cross-built) or its
#       child processes (fork, kill), which hold a lock or die mid-write
#   files_test, link_target_test, directory_lock_test, shard_eviction_test,
#   machine_identity_test
#       they build their cases with POSIX calls (mkfifo, symlink, chmod, utimensat,
#       gethostname) that have no Windows counterpart in the C runtime
set(MLWORKER_WINDOWS_EXCLUDED_TESTS src/common/files_test.cc src/common/link_target_test.cc
  src/host/directory_lock_test.cc src/bottlenecks/shard_eviction_test.cc src/common/machine_identity_test.cc
  src/common/archive_test.cc src/common/temporary_files_test.cc
  src/common/work_directory_test.cc src/bottlenecks/bottleneck_store_test.cc src/bottlenecks/shard_ledger_test.cc
  src/host/http_client_test.cc src/host/job_control_test.cc src/host/model_replacement_test.cc)
set(MLWORKER_WINDOWS_BASE_TESTS ${MLWORKER_BASE_TESTS})
list(REMOVE_ITEM MLWORKER_WINDOWS_BASE_TESTS ${MLWORKER_WINDOWS_EXCLUDED_TESTS})
add_executable(base_tests ${MLWORKER_WINDOWS_BASE_TESTS})
target_include_directories(base_tests PRIVATE tests)
target_link_libraries(base_tests PRIVATE mlworker_base mlworker_launcher GTest::gtest_main GTest::gmock)
add_test(NAME base_tests COMMAND base_tests)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsPlatformTests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsJobs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackage.cmake)
