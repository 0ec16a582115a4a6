# Checks the version resource (and, of the program, the manifest) a Windows
# build carries: compiles the resource script with windres, as an object file
# the way a MinGW build links it and as a .res file, then lists the .res
# file; or, given a built program or DLL, lists the resources in it.
#
# Called with -DWINDRES=... -DKIND=program|plugin -DOUTPUT=<path stem>
# -DVERSION=<the project's version, three numbers> -DCOPYRIGHT=<the LICENSE's
# copyright line> -DHOLDER=<its holder>, and either -DSCRIPT=<.rc>
# -DPREPROCESSOR=<C compiler> or -DBINARY=<.exe or .dll>.

# Windows writes a version as four numbers; the project's three and a 0.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched "${VERSION}")
if(NOT matched)
  message(FATAL_ERROR "VERSION must be three numbers, got '${VERSION}'")
endif()
set(numbers "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, 0")
set(text "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")

if(BINARY)
  set(listed ${BINARY})
else()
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
  set(listed ${OUTPUT}.res)
endif()

execute_process(COMMAND ${WINDRES} -i ${listed} -O rc
                RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing ${listed} failed (${result}): ${errors}")
endif()

set(common
    "FILEVERSION ${numbers}"
    "PRODUCTVERSION ${numbers}"
    "VALUE \"FileVersion\", \"${text}\""
    "VALUE \"ProductVersion\", \"${text}\""
    "VALUE \"CompanyName\", \"${HOLDER}\""
    "VALUE \"LegalCopyright\", \"${COPYRIGHT}\"")
if(KIND STREQUAL "program")
  set(expectations ${common}
    "LANGUAGE 4, 2"                      # Chinese (Simplified), 0x0804
    "FILETYPE 0x1"                       # VFT_APP
    "BLOCK \"080404B0\""                 # strings for 0x0804, code page 1200
    "VALUE \"Translation\", 0x804, 1200"
    "VALUE \"OriginalFilename\", \"tarnelTool.exe\""
    "1 24 "                              # RT_MANIFEST, id 1
    "level=\"\"asInvoker\"\""
    # Windows 10 and 11 (one identifier), and paths longer than MAX_PATH
    "<supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\"/>"
    ">true</longPathAware>")
elseif(KIND STREQUAL "plugin")
  # As Qt's own plug-ins: English (United States), a DLL, no manifest.
  set(expectations ${common}
    "LANGUAGE 9, 1"
    "FILETYPE 0x2"                       # VFT_DLL
    "BLOCK \"040904B0\""
    "VALUE \"Translation\", 0x409, 1200"
    "VALUE \"OriginalFilename\", \"sqlitecipher.dll\"")
  string(FIND "${listing}" "Type: manifest" position)
  if(NOT position EQUAL -1)
    message(FATAL_ERROR "the plug-in carries a manifest\n${listing}")
  endif()
else()
  message(FATAL_ERROR "KIND must be program or plugin, got '${KIND}'")
endif()

foreach(expected IN LISTS expectations)
  string(FIND "${listing}" "${expected}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "not in the compiled resources: ${expected}\n${listing}")
  endif()
endforeach()
