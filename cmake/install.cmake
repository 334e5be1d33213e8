# Install rules and packages.
#   Linux:   cmake --install build [--prefix DIR]   bin/signprobe, the man page, the README
#            cpack -G DEB (in the build folder)     signprobe_<version>_<arch>.deb
#   Windows: cpack -G ZIP (in the cross build)      signprobe.exe and the README in one zip

set(CPACK_PACKAGE_NAME signprobe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks that the personal store's certificates and keys can sign")
set(CPACK_PACKAGE_DESCRIPTION
  "signprobe lists every certificate of the user's personal store (the\n"
  "PKCS#11 tokens that p11-kit reaches: smart cards, HSMs, software tokens)\n"
  "with its size and key-provider information, then signs a test message\n"
  "with the first certificate's key and dumps the signature.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)

if(WIN32)
  # One folder in the zip: the program and how to use it.
  install(TARGETS signprobe RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES doc/signprobe-report.schema.json DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "signprobe-${PROJECT_VERSION}-windows-x86_64")
  set(CPACK_STRIP_FILES ON)
else()
  include(GNUInstallDirs)
  option(SIGNPROBE_GZIP_MAN "Install the man page gzip-compressed, as Debian's packages carry them" OFF)
  install(TARGETS signprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The page's footer carries the project's version.
  configure_file(${PROJECT_SOURCE_DIR}/doc/signprobe.1.in signprobe.1 @ONLY)
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/signprobe.1)
  if(SIGNPROBE_GZIP_MAN)
    find_program(SIGNPROBE_GZIP gzip REQUIRED)
    # -n: no name or time stamp inside, so the package is the same on every build.
    add_custom_command(OUTPUT signprobe.1.gz
      COMMAND ${SIGNPROBE_GZIP} -9nc signprobe.1 > signprobe.1.gz
      DEPENDS ${man_page} VERBATIM)
    add_custom_target(signprobe_man ALL DEPENDS signprobe.1.gz)
    set(man_page ${CMAKE_CURRENT_BINARY_DIR}/signprobe.1.gz)
  endif()
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The --json report's shape, and the fleet example that gathers it.
  install(FILES doc/signprobe-report.schema.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES doc/examples/signprobe-fleet.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(SIGNPROBE_PACKAGE_MAINTAINER "signprobe developers <signprobe@localhost>"
    CACHE STRING "The Debian package's Maintainer field")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SIGNPROBE_PACKAGE_MAINTAINER}")
  # Depends comes from the libraries the binary links (dpkg-shlibdeps):
  # libp11-kit0, libssl3 and the C++ runtime, with the versions built against.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # NSS's softoken opens the user's NSS database; it is loaded when needed,
  # not linked, so dpkg-shlibdeps cannot see it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnss3")
  # The modules that give it tokens to read.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opensc-pkcs11, softhsm2")
  set(CPACK_STRIP_FILES ON)
endif()

include(CPack)
