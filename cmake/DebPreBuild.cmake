# Run by CPack on the staged components before it builds the packages:
# strips the ELF files as Debian does (no comment or note sections, no
# symbols a program does not need) and takes each package's library
# dependencies from dpkg-shlibdeps, which reads the libraries actually linked
# (those of the packages' architecture, which it is told).

# A Debian package installs into /usr and, for libraries, the multiarch
# folder; a build configured for another prefix would give neither.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages install into /usr, this build into "
    "${CPACK_PACKAGING_INSTALL_PREFIX}: configure with `cmake --preset release`")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/DebianPackages.cmake)
if(CPACK_ZEF_STRIP)
  set(ZEF_STRIP ${CPACK_ZEF_STRIP})
else()
  zef_require_program(ZEF_STRIP strip binutils)
endif()
# The time every packaged file carries: the changelog's newest entry's.
zef_require_program(ZEF_DPKG_PARSECHANGELOG dpkg-parsechangelog dpkg-dev)
execute_process(COMMAND ${ZEF_DPKG_PARSECHANGELOG} -l ${CPACK_ZEF_CHANGELOG} -STimestamp
  OUTPUT_VARIABLE CPACK_ZEF_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
zef_require_program(ZEF_FILE file file)
zef_require_program(ZEF_DPKG_SHLIBDEPS dpkg-shlibdeps dpkg-dev)

set(_zef_stage "${CPACK_TEMPORARY_DIRECTORY}")
# The libraries these packages bring themselves: dpkg-shlibdeps finds them in
# the staged components and takes their packages from debian/shlibs.local.
set(_zef_library_dirs)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  list(APPEND _zef_library_dirs
    "-l${_zef_stage}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZEF_LIBDIR}")
endforeach()
string(REPLACE ";" "\n" _zef_shlibs_local "${CPACK_ZEF_SHLIBS_LOCAL}")
zef_require_program(ZEF_TOUCH touch coreutils)

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(root "${_zef_stage}/${component}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "DebPreBuild: no staged component at ${root}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES FALSE "${root}/*")
  set(elf_files)
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${f}")
      continue()
    endif()
    execute_process(COMMAND ${ZEF_FILE} -b "${f}" OUTPUT_VARIABLE type)
    if(type MATCHES "ELF .*shared object")
      execute_process(COMMAND ${ZEF_STRIP} --remove-section=.comment --remove-section=.note
        --strip-unneeded "${f}" COMMAND_ERROR_IS_FATAL ANY)
      list(APPEND elf_files "${f}")
    elseif(type MATCHES "ELF .*executable")
      execute_process(COMMAND ${ZEF_STRIP} --remove-section=.comment --remove-section=.note
        "${f}" COMMAND_ERROR_IS_FATAL ANY)
      list(APPEND elf_files "${f}")
    endif()
  endforeach()
  if(NOT elf_files)
    continue()
  endif()
  # dpkg-shlibdeps wants a source package's control file.
  file(MAKE_DIRECTORY "${root}/debian" "${root}/DEBIAN")
  file(WRITE "${root}/debian/control" "")
  file(WRITE "${root}/debian/shlibs.local" "${_zef_shlibs_local}\n")
  execute_process(
    COMMAND env DEB_HOST_ARCH=${CPACK_ZEF_DEBIAN_ARCH}
      ${ZEF_DPKG_SHLIBDEPS} -O ${_zef_library_dirs} "-x${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
      ${elf_files}
    WORKING_DIRECTORY "${root}"
    OUTPUT_VARIABLE substvars ERROR_VARIABLE shlibdeps_errors
    RESULT_VARIABLE rc)
  file(REMOVE_RECURSE "${root}/debian" "${root}/DEBIAN")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed for ${component}:\n${shlibdeps_errors}")
  endif()
  string(REGEX MATCH "shlibs:Depends=([^\n]*)" _ "${substvars}")
  set(depends "${CMAKE_MATCH_1}")
  if(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS)
    set(depends "${CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS}, ${depends}")
  endif()
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}")
  message(STATUS "${component}: Depends: ${depends}")
endforeach()

# The packages' files carry one time, that of the changelog's newest entry,
# not that of this build: two builds of one commit give the same packages.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root "${_zef_stage}/${component}")
  file(GLOB_RECURSE entries LIST_DIRECTORIES TRUE "${root}/*")
  execute_process(COMMAND ${ZEF_TOUCH} -h -d "@${CPACK_ZEF_SOURCE_DATE_EPOCH}" "${root}" ${entries}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
