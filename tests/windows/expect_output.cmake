# cmake -DRUN=<command;list> -DSTATUS=<n> -DSTDOUT=<text> -DSTDERR=<text> -P expect_output.cmake
# Runs RUN and fails unless its exit status, standard output and standard error are
# exactly those given (CR LF read as LF, as a Windows console program ends its lines).
execute_process(COMMAND ${RUN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
if(NOT status STREQUAL STATUS OR NOT out STREQUAL STDOUT OR NOT err STREQUAL STDERR)
  message(FATAL_ERROR "${RUN}\nexit status ${status}, expected ${STATUS}\n"
    "standard output:\n${out}\nexpected:\n${STDOUT}\nstandard error:\n${err}\nexpected:\n${STDERR}")
endif()
