# Compiles every source of the engine as a Windows x86-64 build would (the
# MinGW-w64 compiler with the POSIX thread model, src/platform/win32.cpp in
# place of src/platform/posix.cpp), syntax only, against the system's SQLite and
# OpenSSL headers: the Windows half of the platform layer keeps compiling
# where no Windows toolchain with libraries is at hand.
#
# Called with -DCXX=<compiler> -DENGINE=<engine dir (include/, src/)>
# -DSQLITE_INCLUDE=<dir of sqlite3.h> -DOPENSSL_INCLUDE=<dir of openssl/>
# -DOPENSSL_ARCH_INCLUDE=<dir of the multiarch openssl/ configuration headers>
# -DWORK=<scratch dir> -DDEFINES=<the engine's compile definitions, ;-separated>.

# Only the headers the engine needs, so that no other Linux header is seen.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/openssl)
file(COPY ${SQLITE_INCLUDE}/sqlite3.h DESTINATION ${WORK})
file(GLOB openssl_headers ${OPENSSL_INCLUDE}/openssl/*.h)
if(OPENSSL_ARCH_INCLUDE AND EXISTS ${OPENSSL_ARCH_INCLUDE}/openssl)
  file(GLOB arch_headers ${OPENSSL_ARCH_INCLUDE}/openssl/*.h)
  list(APPEND openssl_headers ${arch_headers})
endif()
file(COPY ${openssl_headers} DESTINATION ${WORK}/openssl)

set(define_flags "")
foreach(define ${DEFINES})
  list(APPEND define_flags "-D${define}")
endforeach()

file(GLOB sources ${ENGINE}/src/*/*.cpp)
list(FILTER sources EXCLUDE REGEX "/platform/")
list(APPEND sources ${ENGINE}/src/platform/win32.cpp)
foreach(source ${sources})
  execute_process(COMMAND ${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
                          ${define_flags} -I${ENGINE}/include -I${ENGINE}/src -I${WORK} ${source}
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${source} does not compile for Windows (${result}):\n${errors}"
                        "(the compiler comes with the Debian package g++-mingw-w64-x86-64-posix)")
  endif()
endforeach()
list(LENGTH sources count)
message(STATUS "${count} engine sources compile for Windows")
