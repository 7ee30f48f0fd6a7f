# The notices of the C and C++ runtime that a static program carries (THIRD-PARTY-NOTICES, from
# packaging/THIRD-PARTY-NOTICES.static-linux.in), naming the packages whose libraries the
# compiler links: their versions are what the notices' offer of source code refers to.
set(BRISOL_CONTACT "${CPACK_PACKAGE_CONTACT}")
if(CMAKE_CXX_COMPILER_TARGET)
    set(target_option --target=${CMAKE_CXX_COMPILER_TARGET})
endif()
find_program(BRISOL_DPKG_QUERY dpkg-query)
foreach(library IN ITEMS c stdcxx gcc)
    set(archive_of_c libc.a)
    set(archive_of_stdcxx libstdc++.a)
    set(archive_of_gcc libgcc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${target_option}
            -print-file-name=${archive_of_${library}}
        OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(REAL_PATH "${archive}" archive)
    set(package "")
    if(BRISOL_DPKG_QUERY)
        execute_process(COMMAND ${BRISOL_DPKG_QUERY} -S "${archive}"
            OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
        if(status EQUAL 0 AND owner MATCHES "^([^:, ]+)")
            execute_process(COMMAND ${BRISOL_DPKG_QUERY} -W
                    "-f=Debian's package \${Package} \${Version}, from the source package \${source:Package} \${source:Version}"
                    ${CMAKE_MATCH_1}
                OUTPUT_VARIABLE package COMMAND_ERROR_IS_FATAL ANY)
        endif()
    endif()
    if(package STREQUAL "")
        set(package "${archive}, as the build machine had it")
    endif()
    string(TOUPPER "${library}" name)
    set(BRISOL_LIB${name}_PACKAGE "${package}")
endforeach()
set(BRISOL_THIRD_PARTY_NOTICES ${PROJECT_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES)
configure_file(packaging/THIRD-PARTY-NOTICES.static-linux.in ${BRISOL_THIRD_PARTY_NOTICES} @ONLY)
