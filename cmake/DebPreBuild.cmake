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

if(CPACK_ZEF_STRIP)
  set(ZEF_STRIP ${CPACK_ZEF_STRIP})
else()
  find_program(ZEF_STRIP strip REQUIRED)
endif()
find_program(ZEF_FILE file REQUIRED)
find_program(ZEF_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)

set(_zef_stage "${CPACK_TEMPORARY_DIRECTORY}")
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
  # dpkg-shlibdeps wants a source package's control file and finds the
  # package's own libraries ($ORIGIN) below the folder holding DEBIAN.
  file(MAKE_DIRECTORY "${root}/debian" "${root}/DEBIAN")
  file(WRITE "${root}/debian/control" "")
  execute_process(
    COMMAND env DEB_HOST_ARCH=${CPACK_ZEF_DEBIAN_ARCH}
      ${ZEF_DPKG_SHLIBDEPS} -O "-l${root}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ZEF_PRIVATE_LIBDIR}" ${elf_files}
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
