# cmake -DGROFF=groff -DPAGE=brisol.1 -P check_render.cmake
# groff reports problems of a page (unknown macros, bad escapes, lines it cannot break) as
# warnings and still succeeds, so any text on its error stream fails the check. The page is
# formatted both for a terminal, as man shows it, and for print.
cmake_minimum_required(VERSION 3.25)
foreach(device utf8 ps)
    execute_process(
        COMMAND ${GROFF} -man -ww -z -T${device} ${PAGE}
        ERROR_VARIABLE warnings
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
        message(FATAL_ERROR
            "groff -man -ww -T${device} finds problems in ${PAGE} (status ${status}):\n${warnings}")
    endif()
endforeach()
