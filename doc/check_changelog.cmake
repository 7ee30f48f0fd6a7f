# cmake -DCHANGELOG=CHANGELOG.md -DVERSION=1.0.0 -P check_changelog.cmake
# The latest release in CHANGELOG.md, its first "## [X.Y.Z] - YYYY-MM-DD" heading, is the
# project's version, which the banner and the packages take theirs from: a new version gets its
# entry in the changelog.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${CHANGELOG} releases REGEX "^## \\[[0-9]+\\.[0-9]+\\.[0-9]+\\] - [0-9]+-[0-9]+-[0-9]+$")
if(NOT releases)
    message(FATAL_ERROR "${CHANGELOG} names no release as ## [X.Y.Z] - YYYY-MM-DD")
endif()
list(GET releases 0 latest)
string(REGEX REPLACE "^## \\[([0-9.]+)\\].*" "\\1" latest "${latest}")
if(NOT latest STREQUAL VERSION)
    message(FATAL_ERROR "${CHANGELOG}'s latest release is ${latest}, the project's version ${VERSION}")
endif()
message(STATUS "${CHANGELOG}'s latest release is the project's version, ${VERSION}")
