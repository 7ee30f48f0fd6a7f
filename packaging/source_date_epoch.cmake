# The time that everything a build makes is dated with, in seconds since 1970 (SOURCE_DATE_EPOCH,
# as reproducible builds name it): the program's link time on Windows, the manual page's date, the
# Debian changelog's, and every file's time in the packages. Two builds of the same source then
# give the same bytes. It is, in this order:
#   - SOURCE_DATE_EPOCH from the environment, as a distribution's build sets it;
#   - in a git checkout of this project, the time of its last commit;
#   - in an unpacked source package, whose files all carry the time the package was made with,
#     the time of this project's CMakeLists.txt.
# BRISOL_SOURCE_DATE_EPOCH holds it (in the cache too, for setup.py), and where it came from is
# shown when the build is configured.
cmake_minimum_required(VERSION 3.25)

function(brisol_source_date_epoch)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(epoch "$ENV{SOURCE_DATE_EPOCH}")
        set(origin "the environment's SOURCE_DATE_EPOCH")
    else()
        find_package(Git QUIET)
        if(GIT_FOUND)
            # Only a checkout of this project itself: an unpacked source package may sit inside
            # another checkout, whose commits are not this source's.
            execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
            if(status EQUAL 0)
                file(REAL_PATH "${top}" top)
                file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
            endif()
            if(status EQUAL 0 AND top STREQUAL source)
                execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
                set(origin "the last commit")
                # A new commit or checkout configures the build again, and so dates it anew.
                execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute
                        --git-path logs/HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
                if(EXISTS "${head_log}")
                    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
                        CMAKE_CONFIGURE_DEPENDS "${head_log}")
                endif()
            endif()
            if(NOT status EQUAL 0)
                set(epoch "")
            endif()
        endif()
        if(epoch STREQUAL "")
            file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt epoch "%s" UTC)
            set(origin "the time of CMakeLists.txt (no git checkout of this source)")
        endif()
    endif()
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a count of seconds, not \"${epoch}\"")
    endif()
    brisol_epoch_timestamp(date "%Y-%m-%d %H:%M:%S" ${epoch})
    message(STATUS "Files are dated ${date} UTC (SOURCE_DATE_EPOCH ${epoch}), from ${origin}")
    set(BRISOL_SOURCE_DATE_EPOCH ${epoch} PARENT_SCOPE)
    set(BRISOL_SOURCE_DATE_EPOCH ${epoch} CACHE INTERNAL "The time the build dates its files with")
endfunction()

# OUTPUT: the time EPOCH (seconds since 1970) in UTC, in string(TIMESTAMP)'s FORMAT.
function(brisol_epoch_timestamp output format epoch)
    # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set in the environment.
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
    set(had_saved FALSE)
    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(had_saved TRUE)
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    string(TIMESTAMP text "${format}" UTC)
    if(had_saved)
        set(ENV{SOURCE_DATE_EPOCH} "${saved}")
    else()
        unset(ENV{SOURCE_DATE_EPOCH})
    endif()
    set(${output} "${text}" PARENT_SCOPE)
endfunction()

brisol_source_date_epoch()
