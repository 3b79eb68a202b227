# The Windows package: `cpack -G ZIP` in the cross build makes vantor2-<version>-win64.zip
# holding vantor2.exe (the window), vantor2-cli.exe, README.txt and LICENSE.txt in one
# folder, ready to run.
set(VANTOR2_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH VANTOR2_PACKAGING_DIR)

install(FILES ${VANTOR2_PACKAGING_DIR}/windows/README.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR "ZIP")
set(CPACK_PACKAGE_NAME "vantor2")
set(CPACK_PACKAGE_VENDOR "Vantor")
set(CPACK_PACKAGE_VERSION "${VANTOR2_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_SYSTEM_NAME "win64")
set(CPACK_PACKAGE_FILE_NAME "vantor2-${VANTOR2_VERSION}-win64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
