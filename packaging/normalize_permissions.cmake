# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before it packs them: every
# folder gets rwxr-xr-x, whatever the umask of the one who runs cpack. Folders that the
# install creates implicitly otherwise carry that umask into the package (0750 under a
# umask of 027) and, once installed, keep users out of them.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
