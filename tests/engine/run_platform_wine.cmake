# Builds the platform layer's test for Windows (the MinGW-w64 compiler,
# statically linked, src/platform/win32.cpp) and runs it under wine in a prefix
# of its own, kept in WORK and reused.
#
# Called with -DCXX=<compiler> -DWINE=<wine64 loader> -DWINESERVER=<wineserver>
# -DENGINE=<the engine's private sources (engine/src)> -DSQLITE_INCLUDE=<where sqlite3.h is>
# -DSOURCE=<tst_platform.cpp> -DWORK=<dir>.
# Output goes to files: wine's service processes outlive the test program
# and must not hold the pipe of whoever runs this script.

file(MAKE_DIRECTORY ${WORK})
# SQLite's header alone (the layer reads SQLite's file objects), away from
# the host's other headers.
file(COPY ${SQLITE_INCLUDE}/sqlite3.h DESTINATION ${WORK}/sqlite)
execute_process(COMMAND ${CXX} -std=c++17 -O1 -Wall -Wextra -I${ENGINE} -I${ENGINE}/../include -I${WORK}/sqlite
                        ${SOURCE} ${ENGINE}/platform/win32.cpp
                        -static -ladvapi32 -o ${WORK}/tst_platform.exe
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the test for Windows failed (${result}):\n${errors}")
endif()

set(ENV{WINEPREFIX} ${WORK}/prefix)
set(ENV{WINEDEBUG} -all)
if(NOT EXISTS ${WORK}/prefix/system.reg)
  execute_process(COMMAND ${WINE} wineboot -i
                  OUTPUT_FILE ${WORK}/wineboot.log ERROR_FILE ${WORK}/wineboot.err
                  RESULT_VARIABLE result TIMEOUT 300)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot failed (${result}); see ${WORK}/wineboot.err")
  endif()
endif()
execute_process(COMMAND ${WINE} ${WORK}/tst_platform.exe
                OUTPUT_FILE ${WORK}/out.txt ERROR_FILE ${WORK}/err.txt
                RESULT_VARIABLE result TIMEOUT 120)
execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
file(READ ${WORK}/out.txt out)
file(READ ${WORK}/err.txt err)
message(STATUS "${out}${err}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the platform test failed under wine (${result})")
endif()
