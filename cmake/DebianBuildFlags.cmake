# Debian's hardening and optimisation flags, as dpkg-buildflags gives them to
# every package of the distribution. Included before project(), so that they
# become the compilers' and linkers' first flags; the preset that builds the
# packages turns it on with ZEF_DEBIAN_BUILDFLAGS.
# Every hardening feature, as packages that opt in with hardening=+all get:
# the distribution's defaults lack immediate binding (-z now).
find_program(ZEF_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
if(NOT DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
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
# libraries' folders instead.
set(CMAKE_SKIP_BUILD_RPATH ON)
