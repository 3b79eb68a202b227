# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before it packs them: the
# programs lose their .comment section (the compilers' version strings), which CPack's
# strip keeps and Debian's own packages do not carry.
if(NOT CPACK_VANTOR2_OBJCOPY)
  return()
endif()
# One staging folder for a single package, one per component (<component>/usr/bin) for
# several.
file(GLOB staged_programs "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/*" "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(program IN LISTS staged_programs)
  execute_process(COMMAND "${CPACK_VANTOR2_OBJCOPY}" --remove-section=.comment "${program}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not remove .comment from ${program}")
  endif()
endforeach()
