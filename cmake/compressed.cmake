# SPDX-License-Identifier: MIT
# Files that a Debian package ships compressed: manual pages and the package changelog.
# gzip -9n: best compression and no name or time stamp, so that the same source gives the same
# bytes. The compressed files belong to the target `programs` too, so that `cmake --install`
# works after a build of the programs alone.
#   install_gzipped(SOURCE DESTINATION [COMPONENT C])  installs DESTINATION/<name of SOURCE>.gz
#   install_manpage(SOURCE [COMPONENT C])              the same into the man section of its
#                                                      extension
# Not on Windows, which has no manual pages.

include(GNUInstallDirs)

find_program(VT480_GZIP gzip)
if(UNIX AND NOT VT480_GZIP)
  message(FATAL_ERROR "gzip is needed to compress the manual pages")
endif()

function(install_gzipped source destination)
  if(NOT UNIX)
    return()
  endif()
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  get_filename_component(abs "${source}" ABSOLUTE)
  get_filename_component(name "${source}" NAME)
  # Two sources of one name (each package's changelog.Debian) get folders of their own.
  string(MD5 key "${abs}")
  string(SUBSTRING "${key}" 0 8 key)
  set(copy "${CMAKE_CURRENT_BINARY_DIR}/compressed/${key}/${name}")
  add_custom_command(OUTPUT "${copy}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${abs}" "${copy}"
    COMMAND "${VT480_GZIP}" -9nf "${copy}"
    DEPENDS "${abs}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target("${name}.${key}.gz" ALL DEPENDS "${copy}.gz")
  add_dependencies(programs "${name}.${key}.gz")
  if(ARG_COMPONENT)
    install(FILES "${copy}.gz" DESTINATION "${destination}" COMPONENT ${ARG_COMPONENT})
  else()
    install(FILES "${copy}.gz" DESTINATION "${destination}")
  endif()
endfunction()

function(install_manpage source)
  string(REGEX MATCH "[1-9]$" section "${source}")
  if(NOT section)
    message(FATAL_ERROR "install_manpage: ${source} does not end in a man section")
  endif()
  install_gzipped("${source}" "${CMAKE_INSTALL_MANDIR}/man${section}" ${ARGN})
endfunction()
