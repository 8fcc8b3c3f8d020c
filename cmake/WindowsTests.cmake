# The Windows cross-build's tests, each test program run whole under Wine (one process,
# not one per case: a Wine process costs far more to start than a test case to run).
# Included by cmake/WindowsBuild.cmake.
#   mlworker_testing   tests/support for Windows: the stand-in host (cpp-httplib over
#                      Winsock), archives, and the tests' other processes
#                      (test_child.exe, support/child_program.h)
#   base_tests         the base's tests
#   unit_tests         the jobs' tests that need no TensorFlow, over the jobs' code that
#                      needs none
#   tf_tests, message_tests  the TensorFlow layer's tests, over the jobs' archive and
#                      TensorFlow's DLL
# A file or case left out says why below; a case is left out by a filter of its test
# program, so that the file still runs its other cases.

# cpp-httplib whole in its header (scripts/setup_windows.sh puts it in the prefix).
find_path(MLWORKER_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(cpp-httplib INTERFACE)
target_include_directories(cpp-httplib SYSTEM INTERFACE ${MLWORKER_HTTPLIB_INCLUDE_DIR})
target_link_libraries(cpp-httplib INTERFACE ws2_32)

add_library(mlworker_testing STATIC tests/support/archives.cc tests/support/child_program_win32.cc
  tests/support/child_steps.cc tests/support/host_stub.cc tests/support/stub_sockets_win32.cc)
target_include_directories(mlworker_testing PUBLIC tests src)
target_link_libraries(mlworker_testing PUBLIC mlworker_base cpp-httplib LibArchive::static)
mlworker_add_test_child()

# mlworker_windows_tests(TARGET [OWN_MAIN] [SOURCES] source... [EXCLUDED_CASES gtest-pattern...]):
# a test program of the sources, run once under Wine without the cases named; with
# OWN_MAIN its main is one of the sources, not GoogleTest's.
function(mlworker_windows_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "OWN_MAIN" "" "EXCLUDED_CASES;SOURCES")
  add_executable(${target} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS} tests/support/crash_status_win32.cc)
  if(ARG_OWN_MAIN)
    target_link_libraries(${target} PRIVATE mlworker_testing GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE mlworker_testing GTest::gtest_main GTest::gmock)
  endif()
  add_dependencies(${target} test_child)
  set(filter)
  if(ARG_EXCLUDED_CASES)
    list(JOIN ARG_EXCLUDED_CASES ":" excluded)
    set(filter --gtest_filter=-${excluded})
  endif()
  add_test(NAME ${target} COMMAND ${target} ${filter})
endfunction()

# The base's test files left out, each for its reason:
#   link_target_test
#       every case writes through symbolic links, and Wine makes none ("Function not
#       implemented")
set(MLWORKER_WINDOWS_EXCLUDED_TESTS src/common/link_target_test.cc)
set(MLWORKER_WINDOWS_BASE_TESTS ${MLWORKER_BASE_TESTS})
list(REMOVE_ITEM MLWORKER_WINDOWS_BASE_TESTS ${MLWORKER_WINDOWS_EXCLUDED_TESTS})
# Cases left out of the files that run (rows of a case that need a link or a FIFO are
# left out in the file itself, which says so):
#   ExtractTgz: extraction with links, and hostile links that need one made to escape
#       Wine makes no symbolic links ("Function not implemented")
#   DirectoryLocking.ALockFileThatIsNoPlainFileIsRefused  a FIFO (Windows has none) or a
#       link (Wine makes none) as the lock file
#   DirectoryLocking.ADirectoryThatCannotHoldALock...  no directory refuses a new file to
#       the test, which CI runs as an administrator (root)
#   Files.AFailedMoveAcrossFileSystems...  a second volume is no part of a test machine
#   BottleneckStoreTest.AStoreItCannotWrite...  Windows has no limit of file sizes per
#       process to make a write fail (support/file_size_limit.h)
#   WorkDirectories.ADirectoryThatCannotBeEmptiedStaysMarked  (not built for Windows) no
#       file can be made unremovable to an administrator: Windows has no immutable flag
#   ModelReplacement.AProcessDyingAtAnyCall..., ...ReadersNeverCombineTwoExports...  (not
#       built for Windows) their dying writers are forked copies of the test, stopped at
#       a chosen call of the file-system seam; Windows makes no copy of a running process
#   ModelReplacement.ADirectoryReplacesWhateverStoodThereOrGoes, ...TheSweepRemovesOnly...
#       a link (Wine makes none) or a FIFO (Windows has none) in the model directory
mlworker_windows_tests(base_tests ${MLWORKER_WINDOWS_BASE_TESTS} EXCLUDED_CASES
  ExtractTgz.ExtractsFilesDirectoriesAndLinksThatStayInside ExtractTgz.TargetGivenThroughALinkOrDotsStillWorks
  HostileMembers/ExtractTgzRefuses.*/chained_symlinks_* HostileMembers/ExtractTgzRefuses.*/hardlink_to_a_symlink_*
  DirectoryLocking.ALockFileThatIsNoPlainFileIsRefused
  DirectoryLocking.ADirectoryThatCannotHoldALockIsWorkedInWithoutOneAndSaysSo
  Files.AFailedMoveAcrossFileSystemsLeavesTheTargetTheSourceAndNoTemporaryFile
  BottleneckStoreTest.AStoreItCannotWriteCostsOneWarningAndFindingGoesOn
  ModelReplacement.ADirectoryReplacesWhateverStoodThereOrGoes
  ModelReplacement.TheSweepRemovesOnlyItsOwnLeftoversAndNothingWhileARecordStands)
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
#   Replacement/ExportOfTheModelDirectory...  the rows of a link (Wine makes none) or a
#       FIFO (Windows has none) in the model directory
mlworker_windows_tests(unit_tests EXCLUDED_CASES Export.AWriteThatFailsBeforeTheRenamesLeavesTheOldModelExactlyAsItWas
  Replacement/ExportOfTheModelDirectory.*/*_link_* Replacement/ExportOfTheModelDirectory.*/*_link
  Replacement/ExportOfTheModelDirectory.*/*_FIFO
  SOURCES src/label_image/label_result_test.cc src/label_image/ranking_test.cc
  src/retrain/batches_test.cc src/retrain/bottleneck_cache_test.cc src/retrain/export_test.cc
  src/retrain/test_evaluation_test.cc src/retrain/model_report_test.cc src/retrain/flags_test.cc
  src/retrain/image_sets_test.cc src/retrain/model_catalogue_test.cc src/retrain/retrain_request_test.cc
  src/retrain/run_paths_test.cc src/retrain/run_size_test.cc src/retrain/training_loop_test.cc)
target_link_libraries(unit_tests PRIVATE mlworker_jobs_without_tf)

# The TensorFlow layer's tests, over the jobs' archive (cmake/WindowsJobs.cmake) and
# TensorFlow's DLL, with the stand-in generators of the Linux build's libraries in one
# archive here.
add_library(mlworker_windows_stand_ins STATIC ${MLWORKER_STAND_IN_SOURCES} ${MLWORKER_MESSAGE_STAND_IN_SOURCES})
target_link_libraries(mlworker_windows_stand_ins PUBLIC mlworker_windows_jobs)
# The test files left out, each for its reason:
#   system_libraries_test  whether the worker's curl and SHA-1 bind to the system's
#       libraries or to TensorFlow's exported copies is a question of ELF's one global
#       namespace of symbols; a DLL's imports name the DLL they come from, and the
#       Windows build's digests come from CNG (cmake/WindowsBuild.cmake)
#   library_imports_test  reads TensorFlow's and our Linux libraries with nm
set(MLWORKER_WINDOWS_TF_TESTS ${MLWORKER_TF_TESTS})
list(REMOVE_ITEM MLWORKER_WINDOWS_TF_TESTS src/host/system_libraries_test.cc)
set(MLWORKER_WINDOWS_MESSAGE_TESTS ${MLWORKER_MESSAGE_TESTS})
list(REMOVE_ITEM MLWORKER_WINDOWS_MESSAGE_TESTS src/tf/library_imports_test.cc)
# Cases left out of the files that run:
#   ImagePreparer.DecodesAProgressiveJpeg...  the Windows build of TensorFlow fails to
#       encode the stand-in progressive JPEG under Wine ("JPEG encoding failed") where
#       the Linux build encodes it; a baseline one it encodes, and everything it encodes
#       it decodes as Linux's does
mlworker_windows_tests(tf_tests OWN_MAIN ${MLWORKER_WINDOWS_TF_TESTS} EXCLUDED_CASES
  ImagePreparer.DecodesAProgressiveJpegAndTheHeaderReaderKnowsIt)
target_link_libraries(tf_tests PRIVATE mlworker_windows_stand_ins)
mlworker_windows_tests(message_tests ${MLWORKER_WINDOWS_MESSAGE_TESTS})
target_link_libraries(message_tests PRIVATE mlworker_windows_stand_ins)
target_compile_definitions(message_tests PRIVATE
  MLWORKER_TENSORFLOW_LIBRARIES="${MLWORKER_WIN_TENSORFLOW}/bin/_pywrap_tensorflow_common.dll"
  MLWORKER_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data" MLWORKER_PROJECT_DIR="${CMAKE_SOURCE_DIR}")
