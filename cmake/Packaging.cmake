# The Debian package of the desktop program: `cpack -G DEB` in a build folder gives
# tessaron_{version}_amd64.deb with the executable, its windows module, the self-update's helper
# with its polkit policy, the .desktop file named after the application identifier and the icon in
# the hicolor theme.
include(GNUInstallDirs)

set(TESSARON_APP_IDENTIFIER "com.tessaron.shell")
set(TESSARON_ICON_DIR ${PROJECT_SOURCE_DIR}/desktop/shell/icons)

configure_file(${PROJECT_SOURCE_DIR}/desktop/shell/packaging/app.desktop.in
               ${PROJECT_BINARY_DIR}/desktop/${TESSARON_APP_IDENTIFIER}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/desktop/${TESSARON_APP_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The policy under which pkexec starts the self-update's helper (desktop/shell/helper/).
set(TESSARON_INSTALL_HELPER ${CMAKE_INSTALL_FULL_LIBDIR}/tessaron/install-update)
configure_file(${PROJECT_SOURCE_DIR}/desktop/shell/packaging/update.policy.in
               ${PROJECT_BINARY_DIR}/desktop/${TESSARON_APP_IDENTIFIER}.install-update.policy @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/desktop/${TESSARON_APP_IDENTIFIER}.install-update.policy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
foreach(size 32 64 128 256)
    if(EXISTS ${TESSARON_ICON_DIR}/tessaron-${size}.png)
        install(FILES ${TESSARON_ICON_DIR}/tessaron-${size}.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
                RENAME ${TESSARON_APP_IDENTIFIER}.png)
    endif()
endforeach()
if(EXISTS ${TESSARON_ICON_DIR}/tessaron.svg)
    install(FILES ${TESSARON_ICON_DIR}/tessaron.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
            RENAME ${TESSARON_APP_IDENTIFIER}.svg)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaron)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tessaron")
set(CPACK_PACKAGE_CONTACT "Tessaron developers <dev@tessaron.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backup target on this PC for the photos and videos of your phones")
set(CPACK_PACKAGE_DESCRIPTION
    "Phones find the PC on the local network, pair once by scanning a QR code and upload their photos and videos over HTTPS; uploads resume where they stopped, are checked by their hash and filed by capture date. A tray icon shows the state.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessaron.com")
# The libraries' packages come from dpkg-shlibdeps; what the program runs besides them is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, xdg-utils")
# The self-update installs through the desktop's elevation prompt.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
include(CPack)

# The package itself under test: built, checked, installed and removed (tools/package-test.sh).
# Sanitizer builds are not packaged.
if(BUILD_TESTING AND NOT TESSARON_SANITIZE AND NOT TESSARON_TSAN)
    add_test(NAME package.deb COMMAND bash ${PROJECT_SOURCE_DIR}/tools/package-test.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(package.deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
