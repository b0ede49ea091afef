# SPDX-License-Identifier: MIT
# Installation, and the two Debian packages made from it:
#   cmake --install build [--prefix DIR]
#   (cd build && cpack -G DEB)
# vt480: the command line and vt480 serve (Qt's core library alone), its units, manual page and
# completion, an example site file, alert rules and a Grafana dashboard. vt480-tools: the two
# windows (not the demo programs), an application-menu entry, icons, a manual page and AppStream
# metadata for each, and the window icon in a folder of its own, where the menu entries start
# the tools. Each has the licence and its changelog in Debian's form.

include(GNUInstallDirs)

set(VT480_DATA_SUBDIR vt480tools) # the tools' window icon; their menu entries name it
set(VT480_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS meterview screencfg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The tools look their window icon up in the working directory.
install(FILES ${PROJECT_SOURCE_DIR}/toolframe/images/zlogo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${VT480_DATA_SUBDIR} COMPONENT tools)

foreach(tool meterview screencfg)
  set(id com.example.vantrel.${tool})
  install_manpage(${VT480_PACKAGING_DIR}/man/${tool}.1 COMPONENT tools)
  install(FILES ${VT480_PACKAGING_DIR}/metainfo/${id}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT tools)
  foreach(size 48x48 256x256)
    install(FILES ${VT480_PACKAGING_DIR}/icons/${size}/${id}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps COMPONENT tools)
  endforeach()
  install(CODE "
    set(TOOL ${tool})
    set(TOOL_ID ${id})
    set(TEMPLATE \"${VT480_PACKAGING_DIR}/${id}.desktop.in\")
    set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(DATADIR \"${CMAKE_INSTALL_DATADIR}\")
    set(DATA_SUBDIR ${VT480_DATA_SUBDIR})
    include(\"${VT480_PACKAGING_DIR}/install_desktop_entry.cmake\")" COMPONENT tools)
endforeach()

# Each package's name, by its component.
set(VT480_PACKAGE_vt480 vt480)
set(VT480_PACKAGE_tools vt480-tools)
# The licence in Debian's machine-readable form, the package's changelog, and the findings of
# lintian that do not apply to it, each with its reason: where Debian keeps them for the
# package, and lintian looks for them.
foreach(component vt480 tools)
  set(package ${VT480_PACKAGE_${component}})
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${VT480_PACKAGING_DIR}/debian/copyright DESTINATION ${doc} COMPONENT ${component})
  # changelog.Debian under its own name: a copy in a folder of the package's own.
  configure_file(${VT480_PACKAGING_DIR}/debian/${package}.changelog
                 ${CMAKE_BINARY_DIR}/debian/${package}/changelog.Debian COPYONLY)
  install_gzipped(${CMAKE_BINARY_DIR}/debian/${package}/changelog.Debian ${doc} COMPONENT ${component})
  install(FILES ${VT480_PACKAGING_DIR}/debian/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component})
endforeach()

# What the administrator of vt480 serve starts from: the alert rules for Prometheus and the
# Grafana dashboard, read where they are.
install(FILES ${VT480_PACKAGING_DIR}/prometheus/vt480-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vt480 COMPONENT vt480)
install(FILES ${VT480_PACKAGING_DIR}/grafana/vt480.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vt480/grafana COMPONENT vt480)

# vt480 serve as a service: the unit template where systemd looks for a package's units, and its
# options, a conffile, in /etc/default; beside it the site's unit, which reads
# /etc/vt480/serve.yml (an example of every key, a conffile too), and its socket. All go under
# the prefix unless that is /usr.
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
       FILES \"${VT480_SYSTEMD_DIR}/vt480-exporter.default\")
  file(INSTALL DESTINATION \"\${root}/etc/vt480\" TYPE FILE
       FILES \"${VT480_PACKAGING_DIR}/examples/serve.yml\")" COMPONENT vt480)
file(WRITE ${CMAKE_BINARY_DIR}/debian/vt480/conffiles "/etc/default/vt480-exporter\n/etc/vt480/serve.yml\n")
set(CPACK_DEBIAN_VT480_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/vt480/conffiles)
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
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's own revision of the upstream version; packaging/debian/*.changelog name it.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)

# One package a component, each named and described; lines of at most 80 characters, as Debian
# wants them.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vt480 tools)
set(CPACK_DEBIAN_VT480_PACKAGE_NAME vt480)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vt480-tools)
set(CPACK_DEBIAN_VT480_DESCRIPTION
    "Prometheus exporter and Modbus TCP gateway for VT480 electricity meters\n\
vt480 reads VT480 meters over Modbus RTU (a USB serial adapter, a Modbus TCP\n\
gateway or a serial server) and prints their readings; vt480 serve polls the\n\
meters of one line or several and serves them to Prometheus, MQTT and Home\n\
Assistant, and to Modbus TCP clients. Needs no graphical library.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "Desktop tools for the VT480 electricity meter\n\
meterview polls a VT480 electricity meter over Modbus RTU through a USB serial\n\
adapter and shows its serial number and readings; screencfg reads and changes\n\
which quantities the meter's display shows.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_VT480_PACKAGE_SECTION electronics)
# The libraries' packages, as dpkg-shlibdeps finds them from what the programs link. Besides
# them, vt480 serve's status page serves Debian's chart.min.js, which no program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VT480_PACKAGE_DEPENDS "libjs-chart.js (>= 3)")
include(CPack)
