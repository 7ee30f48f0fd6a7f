# cmake -DSOURCE=DIR -DPACKAGE=DIR/brisol-VERSION.tar.gz -P source_package.cmake
# The source package: git archive of the last commit of the checkout at SOURCE, every file under
# the folder that PACKAGE names (brisol-VERSION). Changes not yet committed are left out, and
# said so.
cmake_minimum_required(VERSION 3.25)

find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel WORKING_DIRECTORY ${SOURCE}
        OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
endif()
if(GIT_FOUND AND status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE}" source)
endif()
if(NOT GIT_FOUND OR NOT status EQUAL 0 OR NOT top STREQUAL source)
    message(FATAL_ERROR "The source package is made from a git checkout of the project: "
        "${SOURCE} is none (an unpacked source package is one already)")
endif()

execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${SOURCE} OUTPUT_VARIABLE changes COMMAND_ERROR_IS_FATAL ANY)
if(NOT changes STREQUAL "")
    message(WARNING "The source package holds the last commit; these changes are not in it:\n"
        "${changes}")
endif()

get_filename_component(name ${PACKAGE} NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" folder "${name}")
execute_process(COMMAND ${GIT_EXECUTABLE} -c tar.umask=022 archive --format=tar.gz
        --prefix=${folder}/ --output=${PACKAGE} HEAD
    WORKING_DIRECTORY ${SOURCE} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "The source package: ${PACKAGE}")
