# Testing the Windows build on this Linux machine: GoogleTest cross-built from Debian's
# sources (package googletest), and Wine (package wine64) to run the programs.
set(VANTOR2_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to cross-build")
if(NOT EXISTS ${VANTOR2_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${VANTOR2_GTEST_SOURCE} (install the googletest package)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${VANTOR2_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own code only runs the tests: without optimisation its one large file
# (gtest-all.cc) compiles in less than half the time it takes at -O3.
foreach(gtest_target gtest gtest_main)
  target_compile_options(${gtest_target} PRIVATE -O0)
endforeach()

# Debian's wine64 package puts the loader in /usr/lib/wine; the wine package adds /usr/bin/wine.
find_program(VANTOR2_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(VANTOR2_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)

# The Linux half of the Wine tests (virtual device, pseudo-terminals) comes from the
# ordinary Linux build of this tree.
set(VANTOR2_HOST_BUILD "" CACHE PATH "The Linux build of this tree (for vantor2_wine_tests)")
