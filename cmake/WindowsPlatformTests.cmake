# Tests of the Windows launcher beyond base_tests (cmake/WindowsBuild.cmake includes this):
#   launcher_holds_start_up_lines
#       mlworker.exe, copied with ucrt_jobs.dll as its mlworker_jobs.dll into a folder of
#       its own (tests/windows/ucrt_jobs.cc: it writes through the universal C runtime
#       alone, on load and during the job, as TensorFlow's DLL does), runs a job: standard
#       error shows the load's warning and the run's, never the start-up info lines
add_library(ucrt_jobs SHARED tests/windows/ucrt_jobs.cc)
target_include_directories(ucrt_jobs PRIVATE src)
set_target_properties(ucrt_jobs PROPERTIES PREFIX "" OUTPUT_NAME mlworker_jobs
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/ucrt_jobs")
target_compile_options(ucrt_jobs PRIVATE -fno-exceptions -fno-asynchronous-unwind-tables -fno-stack-protector)
target_link_options(ucrt_jobs PRIVATE -nostdlib -Wl,--entry,ucrt_jobs_main)
target_link_libraries(ucrt_jobs PRIVATE ucrtbase kernel32)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/ucrt_jobs/mlworker.exe"
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:mlworker> "${CMAKE_BINARY_DIR}/ucrt_jobs/"
  DEPENDS mlworker ucrt_jobs)
add_custom_target(ucrt_jobs_launcher ALL DEPENDS "${CMAKE_BINARY_DIR}/ucrt_jobs/mlworker.exe")

add_test(NAME launcher_holds_start_up_lines COMMAND ${CMAKE_COMMAND}
  "-DRUN=${CMAKE_CROSSCOMPILING_EMULATOR};${CMAKE_BINARY_DIR}/ucrt_jobs/mlworker.exe;label_image;request.json"
  -DSTATUS=0 -DSTDOUT=
  "-DSTDERR=W0000 00:00:00.000000 1 loader.cc:1] a warning while loading\nW0000 00:00:00.000000 1 kernel.cc:1] a warning during a run\n"
  -P ${CMAKE_SOURCE_DIR}/tests/windows/expect_output.cmake)
