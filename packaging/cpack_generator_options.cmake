# Read by cpack once for each generator. The Debian package takes the compressed manual page
# and the copyright file in place of the plain page and the licence.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL program documents debian cmake)
endif()
# A cross build's dependencies come through cmake/cross-shlibdeps.in, which CPack's search for
# dpkg-shlibdeps then finds already set.
if(CPACK_BRISOL_SHLIBDEPS)
    set(SHLIBDEPS_EXECUTABLE ${CPACK_BRISOL_SHLIBDEPS})
endif()
