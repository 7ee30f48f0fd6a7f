# GoogleTest for a cross build: compiled for the target from the sources that Debian's googletest
# package installs, with the targets that find_package(GTest) would give.
set(BRISOL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with this project")
add_subdirectory(${BRISOL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(library gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${library})
        add_library(GTest::${library} ALIAS ${library})
    endif()
endforeach()

# Make the emulator ready (for Wine, its prefix) now rather than inside the first test run.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} RESULT_VARIABLE emulator_status)
    if(NOT emulator_status EQUAL 0)
        message(FATAL_ERROR "The emulator ${CMAKE_CROSSCOMPILING_EMULATOR} does not start")
    endif()
endif()
