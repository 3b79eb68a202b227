# Installable extras and the Debian packages.
#
# The programs install themselves (vantor2 in window/qt/CMakeLists.txt, vantor2-cli in cli/,
# vantor2-devsim in devsim/). This file adds what a desktop needs besides them: the
# desktop entry, the icon in the hicolor theme at 32..256 pixels, the manual pages, and
# the copyright file and changelog under /usr/share/doc/<package>.
#
# Two install components, one Debian package each, so that a headless line PC need not
# pull in Qt:
#   window  the package vantor2: the window, its desktop entry, icons and manual page;
#   cli     the package vantor2-cli: the console program and the virtual device with
#           their manual pages.
# The window does not use the console program, so vantor2 does not depend on vantor2-cli.
# `cpack -G DEB` in the build tree then makes vantor2_<version>_<arch>.deb and
# vantor2-cli_<version>_<arch>.deb, the dependencies of each computed from its own
# binaries by dpkg-shlibdeps.
#
# Nothing else is installed: the layer libraries, test suites, fuzzers and benchmarks
# carry no install rules (tests/install checks the package's exact file list).

set(VANTOR2_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH VANTOR2_PACKAGING_DIR)

# Manual pages and the changelog are compressed as Debian installs them (gzip -9n: no
# name or time stamp, so the same text always gives the same bytes). Sets `out_var` to
# the file to install: <dir>/<name>.gz, or `source` itself where gzip is missing.
find_program(VANTOR2_GZIP gzip)
function(vantor2_compress source dir out_var)
  if(NOT VANTOR2_GZIP)
    set(${out_var} ${source} PARENT_SCOPE)
    return()
  endif()
  cmake_path(GET source FILENAME name)
  add_custom_command(
    OUTPUT ${dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${name}
    COMMAND ${VANTOR2_GZIP} -9nf ${dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${out_var} ${dir}/${name}.gz PARENT_SCOPE)
endfunction()

# Manual pages: the version filled in; each in its program's package.
set(vantor2_man_pages cli:vantor2-cli.1 cli:vantor2-devsim.1)
if(VANTOR2_GUI)
  list(APPEND vantor2_man_pages window:vantor2.1)
endif()
set(vantor2_man_dir ${CMAKE_BINARY_DIR}/packaging/man)
set(vantor2_man_outputs "")
foreach(entry IN LISTS vantor2_man_pages)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 page)
  configure_file(${VANTOR2_PACKAGING_DIR}/man/${page} ${vantor2_man_dir}/src/${page} @ONLY)
  vantor2_compress(${vantor2_man_dir}/src/${page} ${vantor2_man_dir} out)
  list(APPEND vantor2_man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(vantor2_man_pages ALL DEPENDS ${vantor2_man_outputs})

if(VANTOR2_GUI)
  install(FILES ${VANTOR2_PACKAGING_DIR}/vantor2.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
  # The window's own 32 x 32 picture and its nearest-neighbour upscales, rendered from
  # window/qt/icons/vantor2.xpm by packaging/icons/render_icons.py and committed.
  foreach(size 32 48 64 128 256)
    install(FILES ${VANTOR2_PACKAGING_DIR}/icons/vantor2-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME vantor2.png COMPONENT window)
  endforeach()
endif()

# --- Licence and release history ---------------------------------------------------
# /usr/share/doc/<package>/copyright in Debian's machine-readable format, its licence text
# taken from LICENSE; and the release history (packaging/changelog, Debian's format, one
# entry per release) as changelog.gz, the name a package without a Debian revision (a
# native package) uses. Each package carries both in its own folder.
set(vantor2_components cli)
if(VANTOR2_GUI)
  list(APPEND vantor2_components window)
endif()
# The package each component becomes.
set(vantor2_package_of_cli vantor2-cli)
set(vantor2_package_of_window vantor2)
set(VANTOR2_MAINTAINER "Vantor firmware tools <tools@vantor.invalid>")
set(vantor2_doc_dir ${CMAKE_BINARY_DIR}/packaging/doc)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE vantor2_license)
string(FIND "${vantor2_license}" "Permission is hereby granted" vantor2_grant)
if(vantor2_grant LESS 0)
  message(FATAL_ERROR "LICENSE holds no MIT permission text")
endif()
string(SUBSTRING "${vantor2_license}" ${vantor2_grant} -1 vantor2_license)
string(STRIP "${vantor2_license}" vantor2_license)
# Continuation lines are indented by one blank; an empty line is written " .".
string(REPLACE "\n" "\n " VANTOR2_LICENSE_TEXT " ${vantor2_license}")
string(REPLACE "\n \n" "\n .\n" VANTOR2_LICENSE_TEXT "${VANTOR2_LICENSE_TEXT}")
configure_file(${VANTOR2_PACKAGING_DIR}/copyright.in ${vantor2_doc_dir}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
vantor2_compress(${VANTOR2_PACKAGING_DIR}/changelog ${vantor2_doc_dir} vantor2_changelog_file)
add_custom_target(vantor2_changelog ALL DEPENDS ${vantor2_changelog_file})

# What lintian is told to let pass in each package, each with its reason
# (packaging/lintian-overrides-<component>); an override that matches nothing is itself
# a finding.
foreach(component IN LISTS vantor2_components)
  set(package ${vantor2_package_of_${component}})
  install(FILES ${vantor2_doc_dir}/copyright ${vantor2_changelog_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${VANTOR2_PACKAGING_DIR}/lintian-overrides-${component}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
endforeach()

# --- Debian packages --------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vantor2")
set(CPACK_PACKAGE_VENDOR "Vantor")
set(CPACK_PACKAGE_VERSION "${VANTOR2_VERSION}")
# Empty, not unset: CPack would put one shared synopsis (by default the project's
# description) before both packages' descriptions. Each description below starts with its own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "vantor2")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vantor2_components})
set(CPACK_DEBIAN_CLI_PACKAGE_NAME "vantor2-cli")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME "vantor2")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Folders in the package get 0755 whatever the umask of the one who runs cpack; the
# programs lose the compilers' version strings, as Debian strips them.
set(CPACK_VANTOR2_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_PRE_BUILD_SCRIPTS ${VANTOR2_PACKAGING_DIR}/normalize_permissions.cmake
                            ${VANTOR2_PACKAGING_DIR}/strip_comments.cmake)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")   # <package>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTOR2_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VANTOR2_GUI)
  # The window's face where "MS Sans Serif" is missing: Liberation Sans, whose widths come
  # nearest the form's (see PixelFont in Unit1.cpp). dpkg-shlibdeps adds the libraries.
  set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "fonts-liberation2")
endif()
# --log odbc: reaches the line's database through its ODBC driver.
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "odbc-postgresql, libsqliteodbc")
# Each package's synopsis and extended description; CPack indents the lines (an empty
# line becomes the " ." paragraph break).
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
"${PROJECT_DESCRIPTION}
A technician picks the serial port and presses the Upgrade software button:
the tool wakes the device's bootloader, erases the application area, writes
program memory and the data EEPROM, and shows progress and a coloured status.
The firmware image travels inside the tool.

This package holds the window (vantor2). The console front end for scripts
and production lines is in the package vantor2-cli.")
set(CPACK_DEBIAN_CLI_DESCRIPTION
"Console upgrade of Vantor devices over serial ports, without a window
The console front end (vantor2-cli) runs the same upgrade as the vantor2
window from a terminal or a script: it wakes the device's bootloader, erases
the application area, writes program memory and the data EEPROM, and reports
progress, a result record in JSON and an exit code. Several ports are upgraded
at once, each by a process of its own, for production lines; a dry run plans
an upgrade and checks that the ports can be opened.

The package also holds a virtual device on a pseudo-terminal for trying an
upgrade without hardware (vantor2-devsim). It needs no graphical libraries.")

include(CPack)
