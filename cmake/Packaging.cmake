# Install rules and the Debian package.
#   cmake --install build --prefix P   programs, manual pages and documentation under P
#   cpack -G DEB (in the build folder)  wispmark_<version>_<arch>.deb, installed under /usr
# Maintainer and homepage: WISPMARK_MAINTAINER (from DEBFULLNAME and DEBEMAIL when both are set)
# and WISPMARK_HOMEPAGE.
include(GNUInstallDirs)

# Lower-case like the package, so that the Debian copyright file lands where Debian looks for it.
set(WISPMARK_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/wispmark")

# The maintainer, as Debian's own tools (dch, debmake) take it: DEBFULLNAME and DEBEMAIL.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(maintainer_default "The Wispmark developers <wispmark@example.org>")
endif()
set(WISPMARK_MAINTAINER "${maintainer_default}"
    CACHE STRING "Maintainer field of the Debian package and its changelog: name <address>")
set(WISPMARK_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (omitted when empty)")

# The manual pages and the changelog compressed as Debian wants them (gzip -9n: no name or time
# stamp inside), made with the programs so that an install needs no other target.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(documents "${PROJECT_BINARY_DIR}/documents")
configure_file(cmake/debian/changelog.in "${documents}/changelog" @ONLY)
set(compressed "")
# Wispmark-mpi's page only where it is built.
set(mpi_page "")
if(TARGET Wispmark-mpi)
  set(mpi_page doc/Wispmark-mpi.1)
endif()
foreach(source doc/Wispmark.1 doc/wispgrep.1 doc/Slotmeter.1 doc/slotmeter-plot.1 ${mpi_page} "${documents}/changelog")
  get_filename_component(name "${source}" NAME)
  get_filename_component(input "${source}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  add_custom_command(OUTPUT "${documents}/${name}.gz"
                     COMMAND "${GZIP_PROGRAM}" -9n -c "${input}" > "${documents}/${name}.gz"
                     DEPENDS "${input}" VERBATIM)
  list(APPEND compressed "${documents}/${name}.gz")
endforeach()
add_custom_target(documents ALL DEPENDS ${compressed})

install(TARGETS Wispmark wispgrep Slotmeter RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(TARGET Wispmark-mpi)
  install(TARGETS Wispmark-mpi RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${documents}/Wispmark-mpi.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
install(PROGRAMS scripts/slotmeter-plot DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${documents}/Wispmark.1.gz" "${documents}/wispgrep.1.gz" "${documents}/Slotmeter.1.gz" "${documents}/slotmeter-plot.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${documents}/changelog.gz" DESTINATION "${WISPMARK_DOC_DIR}")
install(FILES README.md LICENSE
              samples/english-words.COPYRIGHT samples/gcide-excerpt.COPYRIGHT
              cmake/debian/copyright
        DESTINATION "${WISPMARK_DOC_DIR}")
# The README links these by their place in the source tree.
install(FILES doc/PERFORMANCE.md doc/DESIGN.md doc/SCALING.md doc/slotmeter.svg doc/compare.svg DESTINATION "${WISPMARK_DOC_DIR}/doc")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wispmark)
set(CPACK_PACKAGE_VENDOR "The Wispmark developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "line search in huge text files, and a 32-bit hash collision bench")
set(CPACK_PACKAGE_CONTACT "${WISPMARK_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WISPMARK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(WISPMARK_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${WISPMARK_HOMEPAGE}")
endif()
# slotmeter-plot is a Python 3 script; its picture needs matplotlib, its CSV does not.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-matplotlib)
# The other dependencies (libc6, libstdc++6, libgomp1, and the decoders' zlib1g, libisal2,
# libbz2-1.0, liblzma5 and libzstd1, with their versions) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Wispmark searches one text file of any size line by line for one string and
writes every matching line to Wispmark.txt in the current folder. It has three
regimes: exact substring search, whole-line patterns with nine wildcards, and
whole lines within a Levenshtein distance of the string. It reads and scans
the file with all cores through OpenMP.
.
wispgrep is the same engine with grep's habits: a literal string by default,
the lines on standard output, -c, -l, -q, -H, several files, standard input,
compressed files, messages on standard error and grep's exit codes.
.
Slotmeter compares four 32-bit hash functions (three FNV-1a variants and a
slicing-by-8 CRC-32) by their collisions over 2^26 slots while it walks the
whole unsigned 64-bit range, and prints a report after every 2^26 keys.")

include(CPack)
