# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the Depends of the plug-in's
# Debian package. dpkg-shlibdeps derives each library's version from the
# symbols the plug-in uses, which for SQLite is older than the oldest the
# engine runs on (it checks that when it registers its VFS); that entry is
# raised to it, so that SQLite is named once.
#
# Set before: TARNEL_PLUGIN_FILE (the plug-in as built), TARNEL_MIN_SQLITE_VERSION,
# TARNEL_WORK_DIR (a scratch folder; dpkg-shlibdeps wants a debian/control).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(MAKE_DIRECTORY ${TARNEL_WORK_DIR}/debian)
file(WRITE ${TARNEL_WORK_DIR}/debian/control "")
execute_process(COMMAND dpkg-shlibdeps -O ${TARNEL_PLUGIN_FILE}
  WORKING_DIRECTORY ${TARNEL_WORK_DIR}
  OUTPUT_VARIABLE _depends ERROR_VARIABLE _errors RESULT_VARIABLE _result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _result EQUAL 0 OR NOT _depends MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps on ${TARNEL_PLUGIN_FILE} failed (${_result}): ${_errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" _depends "${_depends}")
if(_depends MATCHES "libsqlite3-0 \\(>= ([0-9.]+)\\)")
  if(CMAKE_MATCH_1 VERSION_LESS TARNEL_MIN_SQLITE_VERSION)
    string(REPLACE "libsqlite3-0 (>= ${CMAKE_MATCH_1})" "libsqlite3-0 (>= ${TARNEL_MIN_SQLITE_VERSION})"
      _depends "${_depends}")
  endif()
else()
  message(FATAL_ERROR "dpkg-shlibdeps named no versioned libsqlite3-0 for the plug-in: ${_depends}")
endif()
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "${_depends}")
