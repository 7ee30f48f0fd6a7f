# Read by cpack once for each generator.

# Every file in every package is dated with the source's time (packaging/source_date_epoch.cmake),
# unless the environment says otherwise: CPack takes SOURCE_DATE_EPOCH for the times in archives.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BRISOL_SOURCE_DATE_EPOCH})
endif()

# The Debian package takes the compressed manual page and the copyright file in place of the
# plain page and the licence.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_COMPONENTS_ALL program documents debian cmake)
endif()
# A cross build's dependencies come through cmake/cross-shlibdeps.in, which CPack's search for
# dpkg-shlibdeps then finds already set.
if(CPACK_BRISOL_SHLIBDEPS)
    set(SHLIBDEPS_EXECUTABLE ${CPACK_BRISOL_SHLIBDEPS})
endif()

