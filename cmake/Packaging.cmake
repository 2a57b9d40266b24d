# Install rules and the Debian package.
#   cmake --install build --prefix P   programs, manual pages and documentation under P
#   cpack -G DEB (in the build folder)  wispmark_<version>_<arch>.deb, installed under /usr
include(GNUInstallDirs)

# Lower-case like the package, so that the Debian copyright file lands where Debian looks for it.
set(WISPMARK_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/wispmark")

install(TARGETS Wispmark Slotmeter RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(TARGET Wispmark-mpi)
  install(TARGETS Wispmark-mpi RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
install(FILES doc/Wispmark.1 doc/Slotmeter.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES README.md LICENSE
              samples/english-words.COPYRIGHT samples/gcide-excerpt.COPYRIGHT
              cmake/debian/copyright
        DESTINATION "${WISPMARK_DOC_DIR}")
# The README links these by their place in the source tree.
install(FILES doc/PERFORMANCE.md doc/DESIGN.md doc/SCALING.md doc/slotmeter.svg doc/compare.svg DESTINATION "${WISPMARK_DOC_DIR}/doc")

set(WISPMARK_MAINTAINER "The Wispmark developers <wispmark@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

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
# The dependencies (libc6, libstdc++6, libgomp1 and their versions) come from dpkg-shlibdeps.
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
Slotmeter compares four 32-bit hash functions (three FNV-1a variants and a
slicing-by-8 CRC-32) by their collisions over 2^26 slots while it walks the
whole unsigned 64-bit range, and prints a report after every 2^26 keys.")

include(CPack)
