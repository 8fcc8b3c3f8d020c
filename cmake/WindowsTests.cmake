# The Windows cross-build's tests, each test program run whole under Wine (one process,
# not one per case: a Wine process costs far more to start than a test case to run).
# Included by cmake/WindowsBuild.cmake.
#   mlworker_testing   tests/support for Windows: the stand-in host (cpp-httplib over
#                      Winsock) and archives
#   base_tests         the base's tests
#   unit_tests         the jobs' tests that need no TensorFlow, over the jobs' code that
#                      needs none
# A file or case left out says why below; a case is left out by a filter of its test
# program, so that the file still runs its other cases.

# cpp-httplib whole in its header (scripts/setup_windows.sh puts it in the prefix).
find_path(MLWORKER_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(cpp-httplib INTERFACE)
target_include_directories(cpp-httplib SYSTEM INTERFACE ${MLWORKER_HTTPLIB_INCLUDE_DIR})
target_link_libraries(cpp-httplib INTERFACE ws2_32)

add_library(mlworker_testing STATIC tests/support/archives.cc tests/support/host_stub.cc
  tests/support/stub_sockets_win32.cc)
target_include_directories(mlworker_testing PUBLIC tests src)
target_link_libraries(mlworker_testing PUBLIC mlworker_base cpp-httplib LibArchive::static)

# mlworker_windows_tests(TARGET [SOURCES] source... [EXCLUDED_CASES gtest-pattern...]): a
# test program of the sources, run once under Wine without the cases named.
function(mlworker_windows_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "EXCLUDED_CASES;SOURCES")
  add_executable(${target} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE mlworker_testing GTest::gtest_main GTest::gmock)
  set(filter)
  if(ARG_EXCLUDED_CASES)
    list(JOIN ARG_EXCLUDED_CASES ":" excluded)
    set(filter --gtest_filter=-${excluded})
  endif()
  add_test(NAME ${target} COMMAND ${target} ${filter})
endfunction()

# The base's test files left out, each for its reason:
#   files_test, link_target_test, directory_lock_test, shard_eviction_test,
#   machine_identity_test
#       they build their cases with POSIX calls (mkfifo, symlink, chmod, utimensat,
#       gethostname) that have no Windows counterpart in the C runtime
#   temporary_files_test, work_directory_test, bottleneck_store_test, shard_ledger_test,
#   model_replacement_test
#       their children are forked processes (a lock's owner, a run that dies, a sweeper
#       racing the test)
set(MLWORKER_WINDOWS_EXCLUDED_TESTS src/common/files_test.cc src/common/link_target_test.cc
  src/host/directory_lock_test.cc src/bottlenecks/shard_eviction_test.cc src/common/machine_identity_test.cc
  src/common/temporary_files_test.cc src/common/work_directory_test.cc src/bottlenecks/bottleneck_store_test.cc
  src/bottlenecks/shard_ledger_test.cc src/host/model_replacement_test.cc)
set(MLWORKER_WINDOWS_BASE_TESTS ${MLWORKER_BASE_TESTS})
list(REMOVE_ITEM MLWORKER_WINDOWS_BASE_TESTS ${MLWORKER_WINDOWS_EXCLUDED_TESTS})
# Cases left out of the files that run:
#   ExtractTgz: extraction with links, and hostile links that need one made to escape
#       Wine makes no symbolic links ("Function not implemented")
mlworker_windows_tests(base_tests ${MLWORKER_WINDOWS_BASE_TESTS} EXCLUDED_CASES
  ExtractTgz.ExtractsFilesDirectoriesAndLinksThatStayInside ExtractTgz.TargetGivenThroughALinkOrDotsStillWorks
  HostileMembers/ExtractTgzRefuses.*/chained_symlinks_* HostileMembers/ExtractTgzRefuses.*/hardlink_to_a_symlink_*)
target_link_libraries(base_tests PRIVATE mlworker_launcher)

# The jobs' code that needs no TensorFlow, and its tests. Left out: kept_bottlenecks_test
# and model_provisioning_test, whose cases run stand-in networks through TensorFlow.
add_library(mlworker_jobs_without_tf STATIC src/label_image/label_result.cc src/label_image/ranking.cc
  src/retrain/batches.cc src/retrain/bottleneck_cache.cc src/retrain/export.cc src/retrain/flags.cc
  src/retrain/image_sets.cc src/retrain/model_catalogue.cc src/retrain/model_report.cc src/retrain/retrain_request.cc
  src/retrain/run_paths.cc src/retrain/run_size.cc src/retrain/test_evaluation.cc src/retrain/training_loop.cc)
target_link_libraries(mlworker_jobs_without_tf PUBLIC mlworker_base)
# A guess at the layer behind a LayerTraining (retrain/training_loop.h) would call the
# TensorFlow session's code, which this build has not.
target_compile_options(mlworker_jobs_without_tf PRIVATE -fno-devirtualize-speculatively)
# Cases left out of the files that run:
#   Export.AWriteThatFails...  Windows has no limit of file sizes per process to make a
#       write fail (support/file_size_limit.h)
#   Replacement/ExportOfTheModelDirectory.../0-3, 5, 7  a link (Wine makes none) or a
#       FIFO (Windows has none) in the model directory
mlworker_windows_tests(unit_tests EXCLUDED_CASES Export.AWriteThatFailsBeforeTheRenamesLeavesTheOldModelExactlyAsItWas
  Replacement/ExportOfTheModelDirectory.*/0 Replacement/ExportOfTheModelDirectory.*/1
  Replacement/ExportOfTheModelDirectory.*/2 Replacement/ExportOfTheModelDirectory.*/3
  Replacement/ExportOfTheModelDirectory.*/5 Replacement/ExportOfTheModelDirectory.*/7
  SOURCES src/label_image/label_result_test.cc src/label_image/ranking_test.cc
  src/retrain/batches_test.cc src/retrain/bottleneck_cache_test.cc src/retrain/export_test.cc
  src/retrain/test_evaluation_test.cc src/retrain/model_report_test.cc src/retrain/flags_test.cc
  src/retrain/image_sets_test.cc src/retrain/model_catalogue_test.cc src/retrain/retrain_request_test.cc
  src/retrain/run_paths_test.cc src/retrain/run_size_test.cc src/retrain/training_loop_test.cc)
target_link_libraries(unit_tests PRIVATE mlworker_jobs_without_tf)
