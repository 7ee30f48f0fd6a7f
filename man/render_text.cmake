# cmake -DGROFF=groff -DPAGE=brisol.1 -DTEXT=brisol.txt -P render_text.cmake
# Renders the manual page as plain ASCII text, with no overstriking for bold and underline and
# with CR LF line ends, for systems without man.
cmake_minimum_required(VERSION 3.25)
execute_process(
    COMMAND ${GROFF} -man -Tascii -P-cbou ${PAGE}
    OUTPUT_VARIABLE text
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff could not render ${PAGE} (status ${status}):\n${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
