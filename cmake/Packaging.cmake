# Installable extras and the Debian package.
#
# The programs install themselves (vantor2 in cmake/Window.cmake, vantor2-cli in cli/,
# vantor2-devsim in devsim/). This file adds what a desktop needs besides them: the
# desktop entry, the icon in the hicolor theme at 32..256 pixels, and the manual pages.
# `cpack -G DEB` in the build tree then makes vantor2_<version>_<arch>.deb, its
# dependencies computed from the binaries by dpkg-shlibdeps.
#
# Nothing else is installed: the layer libraries, test suites, fuzzers and benchmarks
# carry no install rules (tests/install checks the package's exact file list).

set(VANTOR2_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH VANTOR2_PACKAGING_DIR)

# Manual pages: the version filled in, compressed as Debian installs them (gzip -n: no
# name or time stamp, so the same page always gives the same bytes).
find_program(VANTOR2_GZIP gzip)
set(vantor2_man_pages vantor2-cli.1 vantor2-devsim.1)
if(VANTOR2_GUI)
  list(APPEND vantor2_man_pages vantor2.1)
endif()
set(vantor2_man_dir ${CMAKE_BINARY_DIR}/packaging/man)
set(vantor2_man_outputs "")
foreach(page IN LISTS vantor2_man_pages)
  configure_file(${VANTOR2_PACKAGING_DIR}/man/${page} ${vantor2_man_dir}/src/${page} @ONLY)
  if(VANTOR2_GZIP)
    set(out ${vantor2_man_dir}/${page}.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${vantor2_man_dir}/src/${page} ${vantor2_man_dir}/${page}
      COMMAND ${VANTOR2_GZIP} -9nf ${vantor2_man_dir}/${page}
      DEPENDS ${vantor2_man_dir}/src/${page}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
  else()
    set(out ${vantor2_man_dir}/src/${page})
  endif()
  list(APPEND vantor2_man_outputs ${out})
endforeach()
add_custom_target(vantor2_man_pages ALL DEPENDS ${vantor2_man_outputs})
install(FILES ${vantor2_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(VANTOR2_GUI)
  install(FILES ${VANTOR2_PACKAGING_DIR}/vantor2.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  # The window's own 32 x 32 picture and its nearest-neighbour upscales, rendered from
  # icons/vantor2.xpm by packaging/icons/render_icons.py and committed.
  foreach(size 32 48 64 128 256)
    install(FILES ${VANTOR2_PACKAGING_DIR}/icons/vantor2-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME vantor2.png)
  endforeach()
endif()

# --- Debian package ---------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vantor2")
set(CPACK_PACKAGE_VENDOR "Vantor")
set(CPACK_PACKAGE_VERSION "${VANTOR2_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "vantor2")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
# Folders in the package get 0755 whatever the umask of the one who runs cpack.
set(CPACK_PRE_BUILD_SCRIPTS ${VANTOR2_PACKAGING_DIR}/normalize_permissions.cmake)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")   # vantor2_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vantor firmware tools <tools@vantor.invalid>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The extended description; CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY before it as the
# synopsis and indents the lines (an empty line becomes the " ." paragraph break).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A technician picks the serial port and presses the Upgrade software button:
the tool wakes the device's bootloader, erases the application area, writes
program memory and the data EEPROM, and shows progress and a coloured status.
The firmware image travels inside the tool.

The package holds the window (vantor2), a console front end for scripts and
production lines (vantor2-cli) and a virtual device on a pseudo-terminal for
trying an upgrade without hardware (vantor2-devsim).")

include(CPack)
