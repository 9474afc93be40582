# Debian's hardening and optimisation flags, as dpkg-buildflags gives them to
# every package of the distribution. Included before project(), so that they
# become the compilers' and linkers' first flags; the preset that builds the
# packages turns it on with ZEF_DEBIAN_BUILDFLAGS.
# Every hardening feature, as packages that opt in with hardening=+all get:
# the distribution's defaults lack immediate binding (-z now).
zef_require_program(ZEF_DPKG_BUILDFLAGS dpkg-buildflags dpkg-dev)
if(NOT DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
endif()

# A cross build takes the flags of the architecture it builds for: Debian
# chooses them per architecture, by the hardening features each supports.
# The toolchain file is read here on its own, as project() has not read it
# yet.
if(CMAKE_TOOLCHAIN_FILE AND NOT DEFINED ENV{DEB_HOST_ARCH})
  function(zef_toolchain_debian_arch out)
    include(${CMAKE_TOOLCHAIN_FILE})
    set(${out} "${ZEF_DEBIAN_ARCH}" PARENT_SCOPE)
  endfunction()
  zef_toolchain_debian_arch(_zef_host_arch)
  if(_zef_host_arch)
    set(ENV{DEB_HOST_ARCH} ${_zef_host_arch})
  endif()
endif()

function(zef_dpkg_buildflag name out)
  execute_process(COMMAND ${ZEF_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

zef_dpkg_buildflag(CPPFLAGS _zef_cppflags)
zef_dpkg_buildflag(CFLAGS _zef_cflags)
zef_dpkg_buildflag(CXXFLAGS _zef_cxxflags)
zef_dpkg_buildflag(LDFLAGS _zef_ldflags)
# The distribution's flags map the source folder away; the build folder,
# which holds generated sources and is where the compiler runs, must go too,
# or each build folder's name would end up in the binaries.
set(_zef_build_map "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
set(CMAKE_C_FLAGS_INIT "${_zef_cppflags} ${_zef_cflags} ${_zef_build_map}")
set(CMAKE_CXX_FLAGS_INIT "${_zef_cppflags} ${_zef_cxxflags} ${_zef_build_map}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_zef_ldflags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_zef_ldflags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_zef_ldflags}")

# No rpath into the build folder either: installing would drop it but leave
# its text's room in the binaries, so builds in two folders would differ.
# What runs from this build (help2man on the programs) is given the
# libraries' folders instead. A build that runs its test suite keeps the
# rpath: its test programs load the build's libraries, as no installed
# ones are there.
if(DEFINED ZEF_BUILD_TESTS AND NOT ZEF_BUILD_TESTS)
  set(CMAKE_SKIP_BUILD_RPATH ON)
endif()
