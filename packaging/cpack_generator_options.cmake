# Read by cpack once for each generator. The Debian package takes the compressed manual page
# and the copyright file in place of the plain page and the licence.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL program documents debian)
endif()
