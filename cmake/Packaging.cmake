# What an installation holds besides the program and the plug-in, and the
# two Debian packages made from it (cpack -G DEB in the build directory),
# split as Debian splits Qt's own SQL drivers from the programs using them:
#
#   libqt6sql6-sqlitecipher (component plugin; Section libs, Multi-Arch: same)
#     <Qt's plug-in directory>/sqldrivers/libsqlitecipher.so  (plugin/CMakeLists.txt)
#     <Qt's translations directory>/sqlitecipher_zh_CN.qm         (plugin/CMakeLists.txt)
#     share/doc/libqt6sql6-sqlitecipher/copyright, changelog.gz
#   tarneltool (component tool; depends on the plug-in's package)
#     bin/tarnelTool                                          (src/CMakeLists.txt)
#     share/man/man1/tarnelTool.1.gz
#     share/doc/tarneltool/copyright, changelog.gz            (CMAKE_INSTALL_DOCDIR)
#
# The packages install under /usr, so the plug-in lands in Qt 6's own
# plug-in directory; their dependencies come from dpkg-shlibdeps.

# Debian package names are lower case, and a package's documentation
# folder is named after it: the tool's is CMAKE_INSTALL_DOCDIR unless one
# is chosen (GNUInstallDirs would take the project's name, tarnelTool), the
# plug-in's package's sits beside it.
set(TARNEL_TOOL_PACKAGE tarneltool)
set(TARNEL_PLUGIN_PACKAGE libqt6sql6-sqlitecipher)
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARNEL_TOOL_PACKAGE})
endif()
get_filename_component(_tarnel_doc_root "${CMAKE_INSTALL_DOCDIR}" DIRECTORY)
set(TARNEL_PLUGIN_DOCDIR ${_tarnel_doc_root}/${TARNEL_PLUGIN_PACKAGE})

# One maintainer address for every place that names one: the packages'
# Maintainer field, the copyright file's contact and the changelog's entries.
set(TARNEL_PACKAGE_MAINTAINER "the tarnelTool developers <tarneltool@example.org>" CACHE STRING
  "Maintainer of the Debian packages: a name and an e-mail address")
set(TARNEL_PACKAGE_HOMEPAGE "https://tarneltool.example.org/" CACHE STRING
  "Home page of the project, for the Debian packages' Homepage field")

# The licence in Debian's machine-readable form (the LICENSE's text as the
# Expat licence's paragraph), and the changelog of the native packages,
# compressed as Debian keeps them (gzip -9n: no name or time stamp).
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _tarnel_license)
list(POP_FRONT _tarnel_license _tarnel_license_name)
if(NOT _tarnel_license_name STREQUAL "MIT License")
  message(FATAL_ERROR "LICENSE is not the MIT licence, as cmake/Packaging.cmake expects")
endif()
set(_tarnel_license_text "")
set(_tarnel_after_copyright OFF)
foreach(line IN LISTS _tarnel_license)
  if(line STREQUAL TARNEL_COPYRIGHT)
    set(_tarnel_after_copyright ON)
  elseif(_tarnel_after_copyright)
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND _tarnel_license_text " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" _tarnel_license_text "${_tarnel_license_text}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${TARNEL_PACKAGE_MAINTAINER}
Source: ${TARNEL_PACKAGE_HOMEPAGE}

Files: *
Copyright: ${TARNEL_COPYRIGHT_YEARS} ${TARNEL_COPYRIGHT_HOLDER}
License: Expat
${_tarnel_license_text}")

install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${TARNEL_PLUGIN_DOCDIR} COMPONENT plugin)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

find_program(TARNEL_GZIP gzip REQUIRED)
# compress(<source> <output>): a file compressed as Debian keeps manual pages
# and changelogs.
function(tarnel_compress source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${TARNEL_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}")
endfunction()

# The manual page, with the project's version.
configure_file(${PROJECT_SOURCE_DIR}/docs/tarnelTool.1.in ${PROJECT_BINARY_DIR}/docs/tarnelTool.1 @ONLY)
tarnel_compress(${PROJECT_BINARY_DIR}/docs/tarnelTool.1 ${PROJECT_BINARY_DIR}/docs/tarnelTool.1.gz)
# The changelog's entries are signed with the maintainer's address.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
tarnel_compress(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_target(tarnelPackageDocs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/docs/tarnelTool.1.gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/docs/tarnelTool.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${TARNEL_PLUGIN_DOCDIR} COMPONENT plugin)

# The changelog's newest entry names the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in _tarnel_changelog_top LIMIT_COUNT 1)
if(NOT _tarnel_changelog_top MATCHES "^${TARNEL_TOOL_PACKAGE} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog.in starts with '${_tarnel_changelog_top}': "
    "its newest entry must be for ${TARNEL_TOOL_PACKAGE} ${PROJECT_VERSION}")
endif()

# A stripped installation (cpack's, or cmake --install --strip) drops the
# compiler's notes as well, as Debian's packaging strips binaries.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:tarnelTool>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT tool)
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TARNEL_QT_PLUGIN_INSTALL_DIR}/$<TARGET_FILE_NAME:sqlitecipher>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT plugin)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin tool)
set(CPACK_PACKAGE_NAME ${TARNEL_TOOL_PACKAGE})
set(CPACK_PACKAGE_VENDOR "the tarnelTool developers")
set(CPACK_PACKAGE_CONTACT "${TARNEL_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARNEL_PACKAGE_HOMEPAGE}")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${TARNEL_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION database)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${TARNEL_PLUGIN_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "encrypts, decrypts and re-keys SQLite databases (sqlcipher format)
tarnelTool encrypts a plain SQLite database, removes the encryption of an
encrypted one, or changes its password, in the sqlcipher file format
(SQLCipher 4), through the Qt 6 SQL driver SQLITECIPHER.")

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${TARNEL_PLUGIN_PACKAGE})
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SOURCE ${TARNEL_TOOL_PACKAGE})
# CPack writes no Multi-Arch field of its own; the line goes after Section's.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION "libs\nMulti-Arch: same")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
  "Qt 6 SQL driver for encrypted SQLite databases (sqlcipher format)
The SQLITECIPHER driver plug-in lets any Qt 6 program open SQLite databases
encrypted in the sqlcipher file format (SQLCipher 4), and encrypt, decrypt
or re-key them, much as Qt's own QSQLITE driver opens plain ones.")
# Its dependencies are computed when cpack runs (cmake/DebianDepends.cmake).
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
"set(TARNEL_PLUGIN_FILE \"$<TARGET_FILE:sqlitecipher>\")
set(TARNEL_MIN_SQLITE_VERSION \"${TARNEL_MIN_SQLITE_VERSION}\")
set(TARNEL_WORK_DIR \"${PROJECT_BINARY_DIR}/debian/shlibdeps\")
include(\"${PROJECT_SOURCE_DIR}/cmake/DebianDepends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
