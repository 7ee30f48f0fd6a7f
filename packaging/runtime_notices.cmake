include_guard(GLOBAL)

# The notices of the runtime libraries that a statically linked program carries.
#   brisol_runtime_notices(TEMPLATE OUTPUT NAME ARCHIVE [NAME ARCHIVE]...)
# configures TEMPLATE (packaging/THIRD-PARTY-NOTICES.*.in) into OUTPUT with BRISOL_<NAME>_PACKAGE
# naming the Debian package, and its source package, that the compiler links ARCHIVE from (found
# with -print-file-name, unless it is a full path, and dpkg-query -S): the versions that the
# notices refer to.
function(brisol_runtime_notices template output)
    set(BRISOL_CONTACT "${CPACK_PACKAGE_CONTACT}")
    if(CMAKE_CXX_COMPILER_TARGET)
        set(target_option --target=${CMAKE_CXX_COMPILER_TARGET})
    endif()
    find_program(BRISOL_DPKG_QUERY dpkg-query)
    set(libraries ${ARGN})
    while(libraries)
        list(POP_FRONT libraries name archive)
        if(IS_ABSOLUTE "${archive}")
            set(path "${archive}")
        else()
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${target_option}
                    -print-file-name=${archive}
                OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        endif()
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

# OUTPUT: the GNU C Library's copyright notice ("Copyright (C) 1991-2022 Free Software Foundation,
# Inc."), as the library's own <features.h> that the compiler takes states it: that of the
# version linked in.
function(brisol_glibc_copyright output)
    if(CMAKE_CXX_COMPILER_TARGET)
        set(target_option --target=${CMAKE_CXX_COMPILER_TARGET})
    endif()
    set(probe ${PROJECT_BINARY_DIR}/CMakeFiles/brisol_features.cpp)
    file(WRITE ${probe} "#include <features.h>\n")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${target_option} -M ${probe}
        OUTPUT_VARIABLE dependencies RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0 OR NOT dependencies MATCHES "([^ \\\n]*/features\\.h)")
        message(FATAL_ERROR "A static build links the GNU C Library, whose <features.h> the "
            "compiler does not find: ${errors}")
    endif()
    set(features ${CMAKE_MATCH_1})
    file(READ ${features} header LIMIT 400)
    set(notice "(Copyright \\(C\\) [0-9]+(-[0-9]+)? Free Software Foundation, Inc\\.)")
    if(NOT header MATCHES "${notice}[ \n]*This file is part of the GNU C Library\\.")
        message(FATAL_ERROR "${features} is not the GNU C Library's: a static build links "
            "glibc, whose notices packaging/THIRD-PARTY-NOTICES.static-linux.in gives")
    endif()
    set(${output} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
