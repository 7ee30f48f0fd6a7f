# The notices of the runtime libraries that a statically linked program carries.
#   brisol_runtime_notices(TEMPLATE OUTPUT NAME ARCHIVE [NAME ARCHIVE]...)
# configures TEMPLATE (packaging/THIRD-PARTY-NOTICES.*.in) into OUTPUT with BRISOL_<NAME>_PACKAGE
# naming the Debian package, and its source package, that the compiler links ARCHIVE from (found
# with -print-file-name and dpkg-query -S): the versions that the notices refer to.
function(brisol_runtime_notices template output)
    set(BRISOL_CONTACT "${CPACK_PACKAGE_CONTACT}")
    if(CMAKE_CXX_COMPILER_TARGET)
        set(target_option --target=${CMAKE_CXX_COMPILER_TARGET})
    endif()
    find_program(BRISOL_DPKG_QUERY dpkg-query)
    set(libraries ${ARGN})
    while(libraries)
        list(POP_FRONT libraries name archive)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${target_option} -print-file-name=${archive}
            OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        file(REAL_PATH "${path}" path)
        set(package "")
        if(BRISOL_DPKG_QUERY)
            execute_process(COMMAND ${BRISOL_DPKG_QUERY} -S "${path}"
                OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
            if(status EQUAL 0 AND owner MATCHES "^([^:, ]+)")
                execute_process(COMMAND ${BRISOL_DPKG_QUERY} -W
                        "-f=Debian's package \${Package} \${Version}, from the source package \${source:Package} \${source:Version}"
                        ${CMAKE_MATCH_1}
                    OUTPUT_VARIABLE package COMMAND_ERROR_IS_FATAL ANY)
            endif()
        endif()
        if(package STREQUAL "")
            set(package "${path}, as the build machine had it")
        endif()
        set(BRISOL_${name}_PACKAGE "${package}")
    endwhile()
    configure_file(${template} ${output} @ONLY)
endfunction()
