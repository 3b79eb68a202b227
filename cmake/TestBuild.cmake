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

# Every test program in `folder` and the folders below it.
function(vantor2_compile_test_programs_together folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries MATCHES "(^|;)GTest::gtest(_main)?(;|$)")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # A fixture in a file's anonymous namespace is fine; in a file that is included (as
        # the unity source includes each), GCC takes it for one in a header.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS folders)
    vantor2_compile_test_programs_together(${sub})
  endforeach()
endfunction()
