# SPDX-License-Identifier: MIT
# Installation as desktop applications, and the Debian package made from it:
#   cmake --install build [--prefix DIR]
#   (cd build && cpack -G DEB)
# Installs the two tools (not the demo programs), an application-menu entry, icons, a manual page
# and AppStream metadata for each, the window icon in a folder of its own, where the menu entries
# start the tools, and the licence and changelog in Debian's form.

include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME vt480tools)
set(VT480_DATA_SUBDIR vt480tools)
set(VT480_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS meterview screencfg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The tools look their window icon up in the working directory.
install(FILES ${PROJECT_SOURCE_DIR}/toolframe/images/zlogo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${VT480_DATA_SUBDIR})

foreach(tool meterview screencfg)
  set(id com.example.vantrel.${tool})
  install_manpage(${VT480_PACKAGING_DIR}/man/${tool}.1)
  install(FILES ${VT480_PACKAGING_DIR}/metainfo/${id}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 48x48 256x256)
    install(FILES ${VT480_PACKAGING_DIR}/icons/${size}/${id}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
  endforeach()
  install(CODE "
    set(TOOL ${tool})
    set(TOOL_ID ${id})
    set(TEMPLATE \"${VT480_PACKAGING_DIR}/${id}.desktop.in\")
    set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(DATADIR \"${CMAKE_INSTALL_DATADIR}\")
    set(DATA_SUBDIR ${VT480_DATA_SUBDIR})
    include(\"${VT480_PACKAGING_DIR}/install_desktop_entry.cmake\")")
endforeach()

# The licence in Debian's machine-readable form, and the package's changelog. Both are where
# Debian keeps them for the package; lintian looks for them there.
set(VT480_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
install(FILES ${VT480_PACKAGING_DIR}/debian/copyright DESTINATION ${VT480_DOC_DIR})
install_gzipped(${VT480_PACKAGING_DIR}/debian/changelog.Debian ${VT480_DOC_DIR})
# Findings of lintian that do not apply to this package, each with its reason.
install(FILES ${VT480_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${CPACK_PACKAGE_NAME})

# vt480 serve as a service: the unit template where systemd looks for a package's units, and its
# options, a conffile, in /etc/default; beside it the site's unit, which reads
# /etc/vt480/serve.yml. All go under the prefix unless that is /usr.
set(VT480_SYSTEMD_DIR ${VT480_PACKAGING_DIR}/systemd)
install(CODE "
  set(root \"\${CMAKE_INSTALL_PREFIX}\")
  if(root STREQUAL \"/usr\")
    set(root \"\")
  endif()
  file(INSTALL DESTINATION \"\${root}/lib/systemd/system\" TYPE FILE
       FILES \"${VT480_SYSTEMD_DIR}/vt480-exporter@.service\"
             \"${VT480_SYSTEMD_DIR}/vt480-serve.service\"
             \"${VT480_SYSTEMD_DIR}/vt480-serve.socket\")
  file(INSTALL DESTINATION \"\${root}/etc/default\" TYPE FILE RENAME vt480-exporter
       FILES \"${VT480_SYSTEMD_DIR}/vt480-exporter.default\")")
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/default/vt480-exporter\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Draws the menu icons in packaging/icons/ from the window's pictures. Run by hand when a picture
# changes; its outputs are kept.
add_executable(makeicons EXCLUDE_FROM_ALL ${VT480_PACKAGING_DIR}/makeicons.cpp)
target_compile_definitions(makeicons PRIVATE
  IMAGES_DIR="${PROJECT_SOURCE_DIR}/toolframe/images" PACKAGING_DIR="${VT480_PACKAGING_DIR}")
target_link_libraries(makeicons PRIVATE Qt::Gui)

# The package installs under /usr. CPack installs into its staging folder through DESTDIR with
# the final prefix, so that the menu entries name /usr and not the staging folder.
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# CPack's strip keeps the compilers' version notes; Debian removes them (lintian asks for it).
if(CMAKE_OBJCOPY)
  set(CPACK_PRE_BUILD_SCRIPTS ${VT480_PACKAGING_DIR}/debian/strip_comments.cmake)
endif()
set(CPACK_PACKAGE_VENDOR Vantrel)
set(CPACK_PACKAGE_CONTACT "Vantrel <support@vantrel.example.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop tools for the VT480 electricity meter")
# Lines of at most 80 characters, as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "meterview polls a VT480 electricity meter over Modbus RTU through a USB serial\n\
adapter and shows its serial number and readings; screencfg reads and changes\n\
which quantities the meter's display shows.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's own revision of the upstream version; packaging/debian/changelog.Debian names it.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The libraries the programs link (dpkg-shlibdeps finds the same on Debian 12), at the versions
# the project is built against. Kept explicit, so that packaging does not need dpkg-dev;
# tests/tst_package.sh checks that every library the programs link comes from a package
# named here. libjs-chart.js: vt480 serve's status page serves its chart.min.js. libssl3: the
# TLS of vt480 serve --web-config, through libevent's OpenSSL bufferevents; libevent's four
# libraries are its web server.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11), \
libqt5core5a (>= 5.15.1), libqt5gui5 (>= 5.15.1) | libqt5gui5-gles (>= 5.15.1), \
libqt5widgets5 (>= 5.15.1), libqt5serialport5 (>= 5.15.1), libmodbus5 (>= 3.1.6), \
libprometheus-cpp-core1.0 (>= 1.0.1), libevent-core-2.1-7 (>= 2.1.12), \
libevent-extra-2.1-7 (>= 2.1.12), libevent-openssl-2.1-7 (>= 2.1.12), \
libevent-pthreads-2.1-7 (>= 2.1.12), \
libjs-chart.js (>= 3), libmosquitto1 (>= 2.0.11), libssl3 (>= 3.0.0), libyaml-cpp0.7 (>= 0.7.0), \
libcrypt1 (>= 1:4.4.10)")
include(CPack)
