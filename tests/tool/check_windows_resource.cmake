# Compiles the Windows resource script with windres, as an object file the way
# a MinGW build links it and as a .res file, then lists the .res file and
# checks the resources a Windows build of the program carries.
#
# Called with -DWINDRES=... -DPREPROCESSOR=<C compiler> -DSCRIPT=<.rc> -DOUTPUT=<path stem>
# -DVERSION=<the project's version, three numbers> -DCOPYRIGHT=<the LICENSE's copyright line>
# -DHOLDER=<its holder>.

# Windows writes a version as four numbers; the project's three and a 0.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched "${VERSION}")
if(NOT matched)
  message(FATAL_ERROR "VERSION must be three numbers, got '${VERSION}'")
endif()
set(numbers "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, 0")
set(text "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")

set(compile ${WINDRES} --preprocessor=${PREPROCESSOR} --preprocessor-arg=-E
    --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED -i ${SCRIPT})

foreach(format coff res)
  execute_process(COMMAND ${compile} -O ${format} -o ${OUTPUT}.${format}
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${WINDRES} -O ${format} failed (${result}): ${errors}"
                        "(windres comes with the Debian package binutils-mingw-w64-x86-64)")
  endif()
endforeach()

execute_process(COMMAND ${WINDRES} -i ${OUTPUT}.res -O rc
                RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing ${OUTPUT}.res failed (${result}): ${errors}")
endif()

foreach(expected
    "LANGUAGE 4, 2"                      # Chinese (Simplified), 0x0804
    "FILEVERSION ${numbers}"
    "PRODUCTVERSION ${numbers}"
    "BLOCK \"080404B0\""                 # strings for 0x0804, code page 1200
    "VALUE \"FileVersion\", \"${text}\""
    "VALUE \"ProductVersion\", \"${text}\""
    "VALUE \"Translation\", 0x804, 1200"
    "VALUE \"CompanyName\", \"${HOLDER}\""
    "VALUE \"LegalCopyright\", \"${COPYRIGHT}\""
    "1 24 "                              # RT_MANIFEST, id 1
    "level=\"\"asInvoker\"\""
    # Windows 10 and 11 (one identifier), and paths longer than MAX_PATH
    "<supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"/>"
    ">true</longPathAware>")
  string(FIND "${listing}" "${expected}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "not in the compiled resources: ${expected}\n${listing}")
  endif()
endforeach()
