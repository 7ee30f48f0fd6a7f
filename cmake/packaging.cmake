# Install rules and packages.
#   cmake --install build/release --prefix P   P/bin/brisol, P/bin/brisol-each,
#                                              P/share/man/man1/{brisol.1,brisol-each.1},
#                                              P/share/doc/brisol/{README.md,LICENSE},
#                                              P/lib/cmake/Brisol/ (find_package(Brisol))
#                                              and, for a static build,
#                                              P/share/doc/brisol/THIRD-PARTY-NOTICES
#   cpack -G DEB / -G TGZ (in build/release)   a Debian package, a tarball of the install tree
#   cpack -G ZIP (in the Windows build)        brisol.exe, brisol-window.exe, README.txt,
#                                              LICENSE.txt, THIRD-PARTY-NOTICES.txt,
#                                              cmake/ (find_package)
#   cpack -G ZIP (in the DOS build)            BRISOL/ with BRISOL.COM, README.TXT, LICENSE.TXT
#   cpack -G ZIP (in the web build)            the page's folder: index.html, style.css, page.js,
#                                              brisol.js, README.txt, LICENSE.txt,
#                                              THIRD-PARTY-NOTICES.txt
#   cmake --workflow --preset source          build/source/brisol-VERSION.tar.gz, the last commit
#     (the target source_package)
# The Debian package follows Debian's layout: a compressed manual page, and a copyright file in
# place of the licence. Those files form the component "debian", installed only into that package;
# the archives hold what `cmake --install` installs. Every file of every package is dated with
# BRISOL_SOURCE_DATE_EPOCH (packaging/source_date_epoch.cmake), so that two builds of the same
# source give the same packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(packaging/runtime_notices.cmake)

# The documents that each package carries for its user, beside the licence and the notices, as
# SOURCE=NAME: a file of the source tree and its name in the package, made from it by
# add_package_text() (below): the markdown without the tests' markers in the install tree, plain
# text with CR LF line ends in the zips, ASCII alone for DOS. This is the one place that says which
# documents go where; the package checks read it back from packaging/documents in the build.
set(brisol_documents_unix README.md=README.md)  # the install tree, the tarballs, the .deb
set(brisol_documents_windows doc/windows.md=README.txt)
set(brisol_documents_dos doc/dos.md=README.TXT)
set(brisol_documents_web doc/web.md=README.txt)

# The licence's copyright line, for Debian's copyright file and the Windows version resource.
file(READ LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" terms_start)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)" OR terms_start EQUAL -1)
    message(FATAL_ERROR "LICENSE is not the MIT licence text that the packages expect")
endif()
set(brisol_copyright "${CMAKE_MATCH_1}")

# A copy of the text file SOURCE (relative to the source tree) at OUTPUT, with CR LF line ends.
function(add_dos_text source output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${source} -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/packaging/dos_text.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/packaging/dos_text.cmake
        VERBATIM)
endfunction()

# The document SOURCE (relative to the source tree) as a package carries it, at OUTPUT: plain text
# with CR LF line ends (packaging/package_text.cmake; ASCII_ONLY for DOS), or with MARKDOWN the
# markdown itself, without the lines that mark blocks for the tests.
function(add_package_text source output)
    cmake_parse_arguments(PARSE_ARGV 2 text "ASCII_ONLY;MARKDOWN" "" "")
    set(documents README.md doc/windows.md doc/dos.md doc/web.md doc/integrations.md)
    list(TRANSFORM documents PREPEND ${PROJECT_SOURCE_DIR}/)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${source} -DOUTPUT=${output}
            -DASCII_ONLY=${text_ASCII_ONLY} -DMARKDOWN=${text_MARKDOWN}
            -P ${PROJECT_SOURCE_DIR}/packaging/package_text.cmake
        DEPENDS ${documents} ${PROJECT_SOURCE_DIR}/packaging/package_text.cmake
        VERBATIM)
endfunction()

# The CMake package in DESTINATION: find_package(Brisol) gives the imported executable
# Brisol::brisol (installed with install(TARGETS brisol EXPORT BrisolTargets ...)) and
# brisol_rewrite_hex(). It holds only a program, so it suits a build for any processor: the
# version file does not compare pointer sizes (a firmware build's are 4 bytes).
function(install_cmake_package destination)
    set(package_dir ${PROJECT_BINARY_DIR}/packaging/cmake)
    configure_package_config_file(cmake/BrisolConfig.cmake.in ${package_dir}/BrisolConfig.cmake
        INSTALL_DESTINATION ${destination})
    write_basic_package_version_file(${package_dir}/BrisolConfigVersion.cmake
        COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
    install(FILES ${package_dir}/BrisolConfig.cmake ${package_dir}/BrisolConfigVersion.cmake
        cmake/brisol-run.cmake DESTINATION ${destination} COMPONENT cmake)
    install(EXPORT BrisolTargets NAMESPACE Brisol:: DESTINATION ${destination} COMPONENT cmake)
endfunction()

# The documents of brisol_documents_KIND (above), made into FOLDER (the build's packaging folder
# if none is given) and installed from there into DESTINATION, component "documents".
function(install_documents kind destination)
    set(folder ${ARGN})
    set(options "")
    if(kind STREQUAL "unix")
        set(options MARKDOWN)
    elseif(kind STREQUAL "dos")
        set(options ASCII_ONLY)
    endif()
    if(NOT folder)
        set(folder ${PROJECT_BINARY_DIR}/packaging)
    endif()
    set(made "")
    set(listing "")
    foreach(document IN LISTS brisol_documents_${kind})
        string(REPLACE "=" ";" document "${document}")
        list(GET document 0 source)
        list(GET document 1 name)
        add_package_text(${source} ${folder}/${name} ${options})
        list(APPEND made ${folder}/${name})
        string(APPEND listing "${folder}/${name} ${name}\n")
        install(FILES ${folder}/${name} DESTINATION ${destination} COMPONENT documents)
    endforeach()
    add_custom_target(brisol_documents ALL DEPENDS ${made})
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/documents "${listing}")
endfunction()

# Directories made by the install do not depend on the umask of whoever packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A stripped install of a Windows program writes its header anew, time stamp included (strip
# takes SOURCE_DATE_EPOCH for it, or else the time of day): every install dates it with the
# source's time, as CPack dates every file.
install(CODE "
    if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
        set(ENV{SOURCE_DATE_EPOCH} ${BRISOL_SOURCE_DATE_EPOCH})
    endif()" ALL_COMPONENTS)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "The Brisol developers")
set(CPACK_PACKAGE_CONTACT "Brisol developers <brisol@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian shows the long description as it stands, so its lines are kept short here.
set(CPACK_PACKAGE_DESCRIPTION [[
Brisol reads an Intel HEX file and writes a copy in which every record
carries a freshly computed checksum in upper-case hexadecimal. The fields
of each record are copied unchanged, every line ends in CR LF, and
everything outside records, such as comments and blank lines, is dropped.

It mends firmware images whose checksums were broken by editing them by
hand or by tools that do not update them. The names of the files are
given as two arguments or answered at two prompts, and a file can be
rewritten in place.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_generator_options.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# Read back by packaging/cpack_generator_options.cmake, which sets SOURCE_DATE_EPOCH for CPack.
set(CPACK_BRISOL_SOURCE_DATE_EPOCH ${BRISOL_SOURCE_DATE_EPOCH})
# The archives record whoever packs as the owner of their files (CMake 3.25's CPack); from CMake
# 4.3 these make it root.
set(CPACK_ARCHIVE_UID 0)
set(CPACK_ARCHIVE_GID 0)

# The source package, brisol-VERSION.tar.gz in the build folder (the target source_package, or
# the workflow preset "source"): the files of the last commit under one folder brisol-VERSION,
# made by git archive (packaging/source_package.cmake), which dates them with the commit's time
# and gives them root as owner and modes 644 and 755, so that it is the same wherever it is made.
# CPack's source package would hold whatever lies in the source tree, build folders included, in
# the order the file system lists it: its configuration goes where no build tool looks for it,
# so that no package_source target offers it (one left by an older configuration goes too).
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackSourceConfig.cmake)
file(REMOVE ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)
if(PROJECT_IS_TOP_LEVEL)
    add_custom_target(source_package
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
            -DPACKAGE=${PROJECT_BINARY_DIR}/${PROJECT_NAME}-${PROJECT_VERSION}.tar.gz
            -P ${PROJECT_SOURCE_DIR}/packaging/source_package.cmake
        VERBATIM)
endif()

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
    else()
        set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
    endif()
    set(CPACK_GENERATOR ZIP)

    # One folder; the text files get names that Windows opens, and CR LF line ends.
    set(windows_dir ${PROJECT_BINARY_DIR}/packaging/windows)
    install_documents(windows . ${windows_dir})
    add_dos_text(LICENSE ${windows_dir}/LICENSE.txt)
    # The notices of the runtime linked into both programs (the mingw-w64 runtime, winpthreads,
    # libstdc++, libgcc).
    set(notices ${PROJECT_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES)
    brisol_runtime_notices(packaging/THIRD-PARTY-NOTICES.windows.in ${notices}
        MINGW libmingwex.a WINPTHREADS libpthread.a LIBSTDCXX libstdc++.a LIBGCC libgcc.a)
    add_custom_command(OUTPUT ${windows_dir}/THIRD-PARTY-NOTICES.txt
        COMMAND ${CMAKE_COMMAND} -DINPUT=${notices} -DOUTPUT=${windows_dir}/THIRD-PARTY-NOTICES.txt
            -P ${PROJECT_SOURCE_DIR}/packaging/dos_text.cmake
        DEPENDS ${notices} ${PROJECT_SOURCE_DIR}/packaging/dos_text.cmake
        VERBATIM)
    add_custom_target(brisol_windows_texts ALL
        DEPENDS ${windows_dir}/LICENSE.txt ${windows_dir}/THIRD-PARTY-NOTICES.txt)
    # The desktop companion, beside brisol.exe in the build as in the zip: it starts the one in
    # its own folder.
    add_executable(brisol_window packaging/windows/brisol_window.cpp)
    set_target_properties(brisol_window PROPERTIES
        OUTPUT_NAME brisol-window RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    target_include_directories(brisol_window PRIVATE ${PROJECT_SOURCE_DIR}/platform/windows)
    target_link_libraries(brisol_window PRIVATE brisol_flags shell32)
    # Its manifest, like the program's (platform/windows/brisol.rc).
    target_sources(brisol_window PRIVATE packaging/windows/brisol-window.rc)

    # Both programs: a version resource, which Explorer shows in a file's Details, and the time
    # of the link in the PE header, which the linker takes from SOURCE_DATE_EPOCH.
    enable_language(RC)
    function(add_windows_version target file description)
        set(BRISOL_RC_FILE ${file})
        set(BRISOL_RC_DESCRIPTION "${description}")
        get_filename_component(BRISOL_RC_NAME ${file} NAME_WE)
        configure_file(packaging/windows/version.rc.in ${windows_dir}/${BRISOL_RC_NAME}-version.rc
            @ONLY)
        target_sources(${target} PRIVATE ${windows_dir}/${BRISOL_RC_NAME}-version.rc)
        set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
            ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${BRISOL_SOURCE_DATE_EPOCH})
    endfunction()
    add_windows_version(brisol brisol.exe "${PROJECT_DESCRIPTION}")
    # The manifests that the programs' .rc files name carry the project's version too; they are
    # found through the resource compiler's include path.
    configure_file(platform/windows/brisol.exe.manifest.in ${windows_dir}/brisol.exe.manifest
        @ONLY)
    configure_file(packaging/windows/brisol-window.exe.manifest.in
        ${windows_dir}/brisol-window.exe.manifest @ONLY)
    foreach(target IN ITEMS brisol brisol_window)
        target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${windows_dir}>)
    endforeach()
    add_windows_version(brisol_window brisol-window.exe
        "Rewrites an Intel HEX file dropped onto it in place, with brisol.exe")
    install(TARGETS brisol EXPORT BrisolTargets RUNTIME DESTINATION . COMPONENT program)
    install(TARGETS brisol_window RUNTIME DESTINATION . COMPONENT program)
    install_cmake_package(cmake)
    install(FILES ${windows_dir}/LICENSE.txt ${windows_dir}/THIRD-PARTY-NOTICES.txt
        DESTINATION . COMPONENT licence)
elseif(BRISOL_DOS)
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-dos)
    set(CPACK_GENERATOR ZIP)

    # Names that DOS takes: one folder BRISOL, the texts as .TXT with CR LF line ends. The program
    # is a flat image, which strip does not read: it is installed as a plain file. It is linked
    # with -nostdlib from Brisol's code alone (its start-up and runtime are in platform/dos/), so
    # the zip carries no third-party notices.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(dos_dir ${PROJECT_BINARY_DIR}/packaging/dos)
    install_documents(dos BRISOL ${dos_dir})
    add_dos_text(LICENSE ${dos_dir}/LICENSE.TXT)
    add_custom_target(brisol_dos_texts ALL DEPENDS ${dos_dir}/LICENSE.TXT)
    install(PROGRAMS $<TARGET_FILE:brisol> DESTINATION BRISOL COMPONENT program)
    install(FILES ${dos_dir}/LICENSE.TXT DESTINATION BRISOL COMPONENT licence)
elseif(EMSCRIPTEN)
    # The site folder as it is built, to open from a file or put on a static host as it stands;
    # the texts beside the page with CR LF, for whoever unpacks it on Windows.
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-web)
    set(CPACK_GENERATOR ZIP)
    install_documents(web . ${BRISOL_SITE})
    add_dos_text(LICENSE ${BRISOL_SITE}/LICENSE.txt)
    # The notices of what Emscripten puts into brisol.js: its JavaScript runtime and parts of its
    # C library (from musl), of dlmalloc, libc++, libc++abi and compiler-rt, all from one package.
    set(notices ${PROJECT_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES)
    brisol_runtime_notices(packaging/THIRD-PARTY-NOTICES.web.in ${notices}
        EMSCRIPTEN ${EMSCRIPTEN_ROOT_PATH}/cache/sysroot/lib/wasm32-emscripten/libc.a)
    add_custom_command(OUTPUT ${BRISOL_SITE}/THIRD-PARTY-NOTICES.txt
        COMMAND ${CMAKE_COMMAND} -DINPUT=${notices} -DOUTPUT=${BRISOL_SITE}/THIRD-PARTY-NOTICES.txt
            -P ${PROJECT_SOURCE_DIR}/packaging/dos_text.cmake
        DEPENDS ${notices} ${PROJECT_SOURCE_DIR}/packaging/dos_text.cmake
        VERBATIM)
    add_custom_target(brisol_web_texts ALL
        DEPENDS ${BRISOL_SITE}/LICENSE.txt ${BRISOL_SITE}/THIRD-PARTY-NOTICES.txt)
    install(FILES ${BRISOL_SITE_FILES} DESTINATION . COMPONENT program)
    install(FILES ${BRISOL_SITE}/LICENSE.txt ${BRISOL_SITE}/THIRD-PARTY-NOTICES.txt
        DESTINATION . COMPONENT licence)
else()
    string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" system)
    # A static program is for any distribution: a tarball, not a Debian package.
    if(BRISOL_STATIC)
        set(system ${system}-static)
        set(CPACK_GENERATOR TGZ)
    else()
        set(CPACK_GENERATOR "TGZ;DEB")
    endif()
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${system})

    set(CPACK_DEBIAN_PACKAGE_NAME ${PROJECT_NAME})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # A cross build is packaged for its target, whose libraries are Debian's cross packages.
    if(CMAKE_CROSSCOMPILING)
        set(debian_architecture_of_aarch64 arm64)
        set(debian_architecture_of_s390x s390x)
        set(debian_architecture_of_i686 i386)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE
            ${debian_architecture_of_${CMAKE_SYSTEM_PROCESSOR}})
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_FIND_ROOT_PATH}/lib)
        set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
        set(CPACK_BRISOL_SHLIBDEPS ${PROJECT_BINARY_DIR}/packaging/cross-shlibdeps)
        configure_file(cmake/cross-shlibdeps.in ${CPACK_BRISOL_SHLIBDEPS} @ONLY
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                WORLD_READ WORLD_EXECUTE)
    endif()

    install(TARGETS brisol EXPORT BrisolTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    # Brisol for a list of files, as a pre-commit hook hands them over: one run for each.
    install(PROGRAMS packaging/brisol-each DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    install_cmake_package(${CMAKE_INSTALL_LIBDIR}/cmake/Brisol)
    # A stripped install (cpack, cmake --install --strip) also drops .comment, the compilers'
    # version strings, as Debian's own stripping does; strip alone keeps it.
    if(CMAKE_OBJCOPY)
        install(CODE "
            if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/brisol\"
                    COMMAND_ERROR_IS_FATAL ANY)
            endif()" COMPONENT program)
    endif()
    install(FILES ${BRISOL_MANUAL_PAGE} packaging/brisol-each.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
    install_documents(unix ${CMAKE_INSTALL_DOCDIR})
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
    # A static program carries the notices of the C and C++ runtime linked into it.
    if(BRISOL_STATIC)
        set(notices ${PROJECT_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES)
        brisol_runtime_notices(packaging/THIRD-PARTY-NOTICES.static-linux.in ${notices}
            LIBC libc.a LIBSTDCXX libstdc++.a LIBGCC libgcc.a)
        install(FILES ${notices} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
    endif()

    # Debian's copyright file in the machine-readable format, its terms taken from LICENSE.
    string(SUBSTRING "${licence}" ${terms_start} -1 terms)
    string(STRIP "${terms}" terms)
    string(REPLACE "\n" "\n " terms " ${terms}")
    string(REPLACE "\n \n" "\n .\n" brisol_licence_terms "${terms}")
    set(debian_dir ${PROJECT_BINARY_DIR}/packaging/debian)
    configure_file(packaging/copyright.in ${debian_dir}/copyright @ONLY)
    brisol_epoch_timestamp(brisol_changelog_date "%a, %d %b %Y %H:%M:%S +0000"
        ${BRISOL_SOURCE_DATE_EPOCH})
    configure_file(packaging/changelog.in ${debian_dir}/changelog @ONLY)
    add_custom_command(OUTPUT ${debian_dir}/changelog.gz
        COMMAND ${BRISOL_GZIP} -9nkf ${debian_dir}/changelog
        DEPENDS ${debian_dir}/changelog
        VERBATIM)
    add_custom_command(OUTPUT ${debian_dir}/brisol-each.1.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/brisol-each.1
            ${debian_dir}/brisol-each.1
        COMMAND ${BRISOL_GZIP} -9nf ${debian_dir}/brisol-each.1
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/brisol-each.1
        VERBATIM)
    add_custom_target(brisol_debian_files ALL
        DEPENDS ${debian_dir}/changelog.gz ${debian_dir}/brisol-each.1.gz)

    install(FILES ${BRISOL_MANUAL_PAGE_GZ} ${debian_dir}/brisol-each.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES packaging/lintian-overrides RENAME ${PROJECT_NAME}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT debian EXCLUDE_FROM_ALL)
endif()

include(CPack)
