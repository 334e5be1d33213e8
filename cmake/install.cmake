# Install rules, and the Windows zip.
#   Linux:   cmake --install build [--prefix DIR]   bin/signprobe, the man page, the README,
#                                                   the JSON schema, the bash completion,
#                                                   the metrics' units and alert rules
#            the Debian package: debian/ (dpkg-buildpackage -us -uc -b, or scripts/package)
#   Windows: cpack -G ZIP (in the cross build)      signprobe.exe and the README in one zip

# The version lives in project() and is written out in two more places that
# must be readable without a build: the man page's footer and the Debian
# changelog. A release that changes one and not the others stops here.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/signprobe.1 man_title REGEX "^\\.TH ")
if(NOT man_title MATCHES "\"signprobe ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "doc/signprobe.1's .TH line does not name signprobe ${PROJECT_VERSION}: ${man_title}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^signprobe \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog's last entry is not version ${PROJECT_VERSION}: ${changelog_top}")
endif()

if(WIN32)
  # One folder in the zip: the program and how to use it.
  install(TARGETS signprobe RUNTIME DESTINATION .)
  install(FILES README.md LICENSE doc/usage.md DESTINATION .)
  install(FILES doc/signprobe-report.schema.json DESTINATION .)
  set(CPACK_PACKAGE_NAME signprobe)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks that the personal store's certificates and keys can sign")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "signprobe-${PROJECT_VERSION}-windows-x86_64")
  set(CPACK_STRIP_FILES ON)
  include(CPack)
else()
  include(GNUInstallDirs)
  install(TARGETS signprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Installed as it is: a distribution's tools compress it (dh_compress).
  install(FILES ${PROJECT_SOURCE_DIR}/doc/signprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE doc/usage.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The --json report's shape, for the scripts that read it (data, not
  # documentation: a distribution's tools leave it uncompressed), and the
  # fleet example that gathers it.
  install(FILES doc/signprobe-report.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/signprobe)
  install(FILES doc/examples/signprobe-fleet.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # The bash completion, where bash-completion loads it on demand by the
  # command's name.
  install(FILES completion/signprobe DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  # The metrics' timer (system and user; neither enabled by installing) and
  # the alert rules for the series it writes. Debian 12 keeps system units
  # in /lib/systemd/system: debian/rules says so.
  # Relative: under the install prefix.
  set(SIGNPROBE_SYSTEMD_SYSTEM_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the system units go")
  set(SIGNPROBE_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING "Where the user units go")
  install(FILES systemd/system/signprobe-metrics.service systemd/system/signprobe-metrics.timer
          DESTINATION ${SIGNPROBE_SYSTEMD_SYSTEM_UNIT_DIR})
  install(FILES systemd/user/signprobe-metrics.service systemd/user/signprobe-metrics.timer
          DESTINATION ${SIGNPROBE_SYSTEMD_USER_UNIT_DIR})
  install(FILES doc/examples/signprobe-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
