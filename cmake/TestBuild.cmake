# How the test programs are compiled: each program's sources as one translation unit (a
# unity build). A test file spends most of its compile time on what every test file shares
# (GoogleTest, the standard library, the templates and inline functions they instantiate);
# compiled together, that is done once per program instead of once per file (a third of
# the CPU time for the console's nine-file suite). The programs under test are not
# compiled this way: their files stay separate, as the product has them.
#
# A program counts as a test program when it links GoogleTest; libFuzzer targets, which
# compile product files into themselves, do not. Their files must not clash when compiled
# together: names in one file's anonymous namespace are seen by the files after it.

# The headers nearly every test file includes, compiled once (a precompiled header) in a
# program of their own made in the current folder; the test programs compiled with the same
# flags reuse it (vantor2_compile_test_programs_together with SHARED_HEADERS). Only where
# GCC or clang compiles: their precompiled headers need the same code-generation flags
# (-fPIE, optimisation) in the program that makes one and in those that use it.
function(vantor2_test_headers_program)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/test_headers.cpp
       CONTENT "// Makes the test programs' precompiled header; GoogleTest's main runs nothing.\n")
  add_executable(vantor2_test_headers ${CMAKE_CURRENT_BINARY_DIR}/test_headers.cpp)
  target_link_libraries(vantor2_test_headers PRIVATE GTest::gtest_main)
  target_precompile_headers(vantor2_test_headers PRIVATE
    <gtest/gtest.h> <algorithm> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <sstream> <string> <thread> <vector>)
endfunction()

# Every test program in `folder` and the folders below it; with SHARED_HEADERS, the
# executables among them also take the precompiled header of vantor2_test_headers, except
# those in the folders listed after EXCEPT_IN (compiled with other flags).
function(vantor2_compile_test_programs_together folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SHARED_HEADERS" "" "EXCEPT_IN")
  set(with_headers OFF)
  if(arg_SHARED_HEADERS AND TARGET vantor2_test_headers)
    set(with_headers ON)
    foreach(other IN LISTS arg_EXCEPT_IN)
      if(folder STREQUAL other)
        set(with_headers OFF)
      endif()
    endforeach()
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries MATCHES "(^|;)GTest::gtest(_main)?(;|$)")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      if(with_headers AND type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "vantor2_test_headers")
        target_precompile_headers(${target} REUSE_FROM vantor2_test_headers)
      endif()
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # A fixture in a file's anonymous namespace is fine; in a file that is included (as
        # the unity source includes each), GCC takes it for one in a header.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS folders)
    vantor2_compile_test_programs_together(${sub} ${ARGN})
  endforeach()
endfunction()
