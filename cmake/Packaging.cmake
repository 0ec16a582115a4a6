# What an installation holds besides the program and the plug-in, and the
# Debian package made from it (cpack -G DEB in the build directory):
#
#   bin/tarnelTool
#   <Qt's plug-in directory>/sqldrivers/libsqlitecipher.so  (plugin/CMakeLists.txt)
#   <Qt's translations directory>/sqlitecipher_zh_CN.qm         (plugin/CMakeLists.txt)
#   share/man/man1/tarnelTool.1.gz
#   share/doc/tarneltool/copyright                          (the LICENSE)
#
# The package installs under /usr, so the plug-in lands in Qt 6's own
# plug-in directory; its dependencies come from dpkg-shlibdeps.

set(TARNEL_PACKAGE_NAME tarneltool) # Debian package names are lower case

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARNEL_PACKAGE_NAME}
  RENAME copyright)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# The manual page, with the project's version, compressed as Debian keeps
# manual pages (gzip -9n: no name or time stamp in the file).
configure_file(${PROJECT_SOURCE_DIR}/docs/tarnelTool.1.in ${PROJECT_BINARY_DIR}/docs/tarnelTool.1 @ONLY)
find_program(TARNEL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/docs/tarnelTool.1.gz
  COMMAND ${TARNEL_GZIP} -9nkf ${PROJECT_BINARY_DIR}/docs/tarnelTool.1
  DEPENDS ${PROJECT_BINARY_DIR}/docs/tarnelTool.1
  COMMENT "Compressing the manual page tarnelTool.1")
add_custom_target(tarnelManPage ALL DEPENDS ${PROJECT_BINARY_DIR}/docs/tarnelTool.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/docs/tarnelTool.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARNEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "the tarnelTool developers")
set(CPACK_PACKAGE_CONTACT "the tarnelTool developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encrypts, decrypts and re-keys SQLite databases (sqlcipher format)")
set(CPACK_PACKAGE_DESCRIPTION
  "tarnelTool encrypts a plain SQLite database, removes the encryption of an
encrypted one, or changes its password, in the sqlcipher file format
(SQLCipher 4). The package holds the tool and its Qt 6 SQL driver plug-in
SQLITECIPHER, which any Qt 6 program can use for encrypted databases.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARNEL_MIN_SQLITE_VERSION)
  # Beyond the symbols dpkg-shlibdeps sees: the SQLite the engine checks for.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0 (>= ${TARNEL_MIN_SQLITE_VERSION})")
endif()
include(CPack)
