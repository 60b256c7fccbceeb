# What `cmake --install` puts in place, at the standard paths of a desktop
# app: the executable, its desktop entry, hicolor icons and AppStream
# metainfo, all named by the app id. The test programs and benchmarks stay in
# the build folder. CPack makes the Debian package from the same rules.
include(GNUInstallDirs)

install(TARGETS morvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${MV_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${MV_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${MV_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${MV_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual page, compressed as Debian keeps them (-n: no time stamp, so
# the package is the same at every build).
find_program(MV_GZIP gzip REQUIRED)
configure_file(${CMAKE_SOURCE_DIR}/packaging/morvane.1.in ${CMAKE_BINARY_DIR}/packaging/morvane.1 @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/morvane.1.gz
  COMMAND ${MV_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/morvane.1
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/morvane.1)
add_custom_target(mv_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/morvane.1.gz)
add_dependencies(morvane mv_manual)
install(FILES ${CMAKE_BINARY_DIR}/packaging/morvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: its Depends come from the libraries the executable
# links (dpkg-shlibdeps, from dpkg-dev), so they name this release's
# packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VENDOR Morvane)
set(CPACK_PACKAGE_CONTACT "Morvane developers <dev@morvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shop panel and point-of-sale register that works offline")
set(CPACK_PACKAGE_DESCRIPTION
    "Shows an online shop's web panel in its own window and keeps the panel's\n\
point-of-sale register, catalogue screens and other pages working when the\n\
internet is slow or gone. Offline sales are sent once the connection\n\
returns, each exactly once; receipts print through CUPS.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, but used when present: the system's CAs for the service's TLS,
# the PCI names of the machine description, colour emoji in the panel.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, pci.ids, fonts-noto-color-emoji")
include(CPack)

# The installed app's checks (label unit: no display, no demo shop).
add_test(NAME cli_without_display
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/cli_test.sh $<TARGET_FILE:morvane> ${PROJECT_VERSION})
add_test(NAME install_layout
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/install_test.sh ${CMAKE_BINARY_DIR} ${MV_APP_ID})
add_test(NAME deb_package
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/deb_test.sh --cpack ${CMAKE_BINARY_DIR}
          ${PROJECT_VERSION} ${MV_APP_ID})
set_tests_properties(cli_without_display install_layout deb_package PROPERTIES LABELS unit TIMEOUT 120)
