# cmake -DPROGRAM=<path> -DNAME=<name> -P CheckHelp.cmake
# --help: the usage on standard output ("usage: NAME ..."), nothing on standard error, status 0.
# An unknown option: nothing on standard output, the usage on standard error, status 2.
execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "^usage: ${NAME}[ \n]" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${NAME} --help gave status ${result}\nstdout:\n${out}\nstderr:\n${err}")
endif()
execute_process(COMMAND ${PROGRAM} --no-such-option RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "usage: ${NAME}[ \n]")
  message(FATAL_ERROR "${NAME} --no-such-option gave status ${result}\nstdout:\n${out}\nstderr:\n${err}")
endif()
