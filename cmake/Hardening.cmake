# On Debian everything built here takes the distribution's hardening flags,
# as its own packages do: dpkg-buildflags with every hardening feature
# (fortified functions, the stack protector, read-only relocations bound at
# start-up, ...). Optimisation and debug information stay those of
# CMAKE_BUILD_TYPE, and fortified functions need the optimiser, so they are
# left out of Debug builds. Not in a sanitized build, nor where no
# dpkg-buildflags is found (Windows builds, other systems).
option(TARNEL_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)
if(NOT TARNEL_HARDENING OR TARNEL_SANITIZE OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(TARNEL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT TARNEL_DPKG_BUILDFLAGS)
  return()
endif()

# tarnel_buildflags(<variable> <kind>): dpkg-buildflags --get <kind> as a
# list, less the flags the build type decides and the path mapping (which
# points the debug information at the current directory).
function(tarnel_buildflags variable kind)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${TARNEL_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|f[a-z]*-prefix-map=.*)$")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()

tarnel_buildflags(_tarnel_cppflags CPPFLAGS)
tarnel_buildflags(_tarnel_cflags CFLAGS)
tarnel_buildflags(_tarnel_cxxflags CXXFLAGS)
tarnel_buildflags(_tarnel_ldflags LDFLAGS)
foreach(flag IN LISTS _tarnel_cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options("$<$<COMPILE_LANGUAGE:C>:${_tarnel_cflags}>" "$<$<COMPILE_LANGUAGE:CXX>:${_tarnel_cxxflags}>")
add_link_options(${_tarnel_ldflags})
