# Lays out an application folder as a developer deploys the driver:
#
#   app/deployed_app[.exe]  (and, on Windows, Qt6Core.dll, Qt6Sql.dll and
#                            the MinGW runtime: the files of -DBESIDE)
#   app/sqldrivers/<the plug-in>
#
# and runs the program there with Qt's plug-in debugging on and no plug-in
# path of its own (nothing from the build on the search path; under wine,
# with -DWINE, only the program's folder and Windows' own). Checks that it
# goes through every step, that Qt loaded the plug-in from app/sqldrivers/,
# and that without the plug-in the program is told the driver is missing
# in Qt's own warning.
#
# Called with -DAPP=<program> -DPLUGIN=<plug-in> -DBESIDE=<files, |-separated>
# -DWORK=<folder> [-DWINE=<wine64>].

file(REMOVE_RECURSE ${WORK})
set(app ${WORK}/app)
file(MAKE_DIRECTORY ${app}/sqldrivers)
file(COPY ${APP} DESTINATION ${app})
file(COPY ${PLUGIN} DESTINATION ${app}/sqldrivers)
string(REPLACE "|" ";" beside "${BESIDE}")
foreach(f IN LISTS beside)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "missing: ${f}")
  endif()
  file(COPY ${f} DESTINATION ${app})
endforeach()
get_filename_component(program ${APP} NAME)
get_filename_component(plugin ${PLUGIN} NAME)

# wine hands a Windows program the QT_* variables it finds as WINEQT_*.
if(WINE)
  set(command ${CMAKE_COMMAND} -E env --unset=WINEPATH WINEDEBUG=-all
      WINEQT_FORCE_STDERR_LOGGING=1 WINEQT_DEBUG_PLUGINS=1 ${WINE} ${app}/${program})
else()
  set(command ${CMAKE_COMMAND} -E env --unset=QT_PLUGIN_PATH QT_DEBUG_PLUGINS=1 ${app}/${program})
endif()

execute_process(COMMAND ${command} notes.db WORKING_DIRECTORY ${app}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r" "" out "${out}")
string(REPLACE "\r" "" err "${err}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${program} failed (${result}):\n${out}\n${err}")
endif()
foreach(step "drivers: .*SQLITECIPHER" "\nwritten\n" "\nencrypted on disk\n" "\nread back\n" "\nwrong key refused: ")
  if(NOT out MATCHES "${step}")
    message(FATAL_ERROR "no '${step}' in the program's output:\n${out}")
  endif()
endforeach()
# Qt's plug-in debugging names the file it loaded: the one in app/sqldrivers/.
string(REGEX MATCH "[^\n]*loaded library[^\n]*" loaded "${err}")
string(REGEX MATCHALL "[^\n\"]*/sqldrivers/${plugin}" seen "${err}")
set(from_app FALSE)
foreach(p IN LISTS seen)
  if(p MATCHES "/app/sqldrivers/${plugin}$")
    set(from_app TRUE)
  endif()
endforeach()
if(NOT from_app OR NOT err MATCHES "loaded library")
  message(FATAL_ERROR "Qt's plug-in debugging does not show ${plugin} loaded from app/sqldrivers:\n${err}")
endif()
message(STATUS "${out}")

# Without the plug-in: Qt's warning (one line from Qt 6.11, two before).
file(REMOVE ${app}/sqldrivers/${plugin})
execute_process(COMMAND ${command} notes.db WORKING_DIRECTORY ${app}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r" "" err "${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "${program} succeeded without the plug-in:\n${out}")
endif()
if(NOT err MATCHES "QSqlDatabase: SQLITECIPHER driver not loaded\n[^\n]*QSqlDatabase: available drivers: "
   AND NOT err MATCHES "QSqlDatabase: can not load requested driver 'SQLITECIPHER', available drivers: ")
  message(FATAL_ERROR "no missing-driver warning of Qt:\n${err}")
endif()
