# Makes the Windows ZIP with cpack, unpacks it into a fresh folder, checks its files, runs
# the unpacked console program's --version under Wine and checks the unpacked (stripped)
# window program's file.
# -DBUILD=<the Windows build> -DVERSION=<x.y.z> -DWINE=<wine loader> -DPYTHON=<python3>
# -DCHECK_EXE=<check_exe.py> -DWINDOW=<1 when the window program is built>
set(name vantor2-${VERSION}-win64)
set(work ${BUILD}/package-check)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/unpacked)

execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP --config ${BUILD}/CPackConfig.cmake -B ${work}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT EXISTS ${work}/${name}.zip)
  message(FATAL_ERROR "cpack made no ${name}.zip:\n${output}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${work}/${name}.zip WORKING_DIRECTORY ${work}/unpacked
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${name}.zip")
endif()
file(GLOB_RECURSE files RELATIVE ${work}/unpacked ${work}/unpacked/*)
list(SORT files)
set(expected ${name}/LICENSE.txt ${name}/README.txt ${name}/result-record.schema.json ${name}/sql/postgresql.sql
    ${name}/sql/sqlite.sql ${name}/sql/sqlserver.sql ${name}/vantor2-cli.exe)
if(WINDOW)
  list(APPEND expected ${name}/vantor2.exe)
endif()
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the ZIP holds\n  ${files}\nexpected\n  ${expected}")
endif()
file(STRINGS ${work}/unpacked/${name}/LICENSE.txt licence LIMIT_COUNT 1)
if(NOT licence STREQUAL "MIT License")
  message(FATAL_ERROR "LICENSE.txt begins with '${licence}'")
endif()

execute_process(COMMAND ${WINE} ${work}/unpacked/${name}/vantor2-cli.exe --version
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors INPUT_FILE /dev/null)
string(REPLACE "\r\n" "\n" output "${output}")
if(NOT result EQUAL 0 OR NOT output STREQUAL "vantor2-cli ${VERSION}\n")
  message(FATAL_ERROR "the unpacked vantor2-cli.exe --version: exit ${result}, '${output}' ${errors}")
endif()
set(checked "")
if(WINDOW)
  execute_process(COMMAND ${PYTHON} ${CHECK_EXE} ${work}/unpacked/${name}/vantor2.exe ${VERSION}
                  RESULT_VARIABLE result OUTPUT_VARIABLE checked ERROR_VARIABLE problems)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the unpacked vantor2.exe: ${problems}")
  endif()
endif()
file(STRINGS ${work}/unpacked/${name}/README.txt readme)
if(NOT readme MATCHES "vantor2.exe")
  message(FATAL_ERROR "README.txt does not tell of the window program")
endif()
message(STATUS "${name}.zip: ${files}; --version under Wine: ${output}${checked}")
