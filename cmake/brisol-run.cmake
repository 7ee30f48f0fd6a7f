# One run of brisol for brisol_rewrite_hex() (BrisolConfig.cmake), in a build step:
#   cmake -DBRISOL=<program> -DINPUT=<file> -DOUTPUT=<file> [-DNEW_OUTPUT=ON] -P brisol-run.cmake
# always with two names, and with standard input from the null device: a build step's standard
# input may be the terminal (make), where a prompt would wait for ever. Quiet when the run
# succeeds. When it fails, Brisol's console text is shown and the step fails; a new output it
# left (NEW_OUTPUT) is removed, so that the next build runs it again instead of taking a partial
# file for up to date. An in-place run that fails leaves the original as it was.
cmake_minimum_required(VERSION 3.17)
if(CMAKE_HOST_WIN32)
    set(null_device NUL)
else()
    set(null_device /dev/null)
endif()
execute_process(COMMAND "${BRISOL}" "${INPUT}" "${OUTPUT}"
    INPUT_FILE ${null_device}
    OUTPUT_VARIABLE console
    ERROR_VARIABLE console
    RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
    if(NEW_OUTPUT)
        file(REMOVE "${OUTPUT}")
    endif()
    string(REPLACE "\r\n" "\n" console "${console}")
    message(NOTICE "${console}")
    message(FATAL_ERROR "brisol failed on ${INPUT} (exit status ${status})")
endif()
