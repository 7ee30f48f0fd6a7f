# GoogleTest for a cross build: compiled for the target from the sources that Debian's googletest
# package installs, with the targets that find_package(GTest) would give.
set(BRISOL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with this project")
add_subdirectory(${BRISOL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# The build's own flags (a system compiled as another, sanitizers), which change what the headers
# declare, but not the project's warnings.
foreach(library gtest gtest_main gmock gmock_main)
    target_link_libraries(${library} PRIVATE brisol_build_flags)
    if(NOT TARGET GTest::${library})
        add_library(GTest::${library} ALIAS ${library})
    endif()
endforeach()

# A program built for the target must run through the emulator: a missing emulator or target
# library shows here rather than in every test. For Wine this also makes its prefix ready now
# rather than inside the first test run. (qemu-user refuses to start without a program.)
if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(target_check ${PROJECT_BINARY_DIR}/target-check/main.cpp)
    file(WRITE ${target_check} "int main() { return 0; }\n")
    try_run(target_check_status target_check_compiled ${PROJECT_BINARY_DIR}/target-check
        ${target_check} RUN_OUTPUT_VARIABLE target_check_output)
    if(NOT target_check_compiled OR NOT target_check_status EQUAL 0)
        message(FATAL_ERROR "A program built for the target does not run under the emulator"
            " ${CMAKE_CROSSCOMPILING_EMULATOR}: ${target_check_output}")
    endif()
endif()
