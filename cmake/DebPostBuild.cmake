# Run by CPack after it built the packages: builds each one again with
# dpkg-deb from its own unpacked contents, with SOURCE_DATE_EPOCH set to the
# changelog's time. CPack stamps the archive's members and compressed
# streams with the time of the build; dpkg-deb uses SOURCE_DATE_EPOCH for
# them, so two builds of one commit give the same packages byte for byte.
include(${CMAKE_CURRENT_LIST_DIR}/DebianPackages.cmake)
zef_require_program(ZEF_DPKG_DEB dpkg-deb dpkg)
zef_require_program(ZEF_DPKG_PARSECHANGELOG dpkg-parsechangelog dpkg-dev)
execute_process(COMMAND ${ZEF_DPKG_PARSECHANGELOG} -l ${CPACK_ZEF_CHANGELOG} -STimestamp
  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${ZEF_DPKG_DEB} --raw-extract "${deb}" "${tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  # The extraction stamps the folders it makes with now; dpkg-deb clamps
  # every time to SOURCE_DATE_EPOCH when it builds.
  execute_process(COMMAND ${ZEF_DPKG_DEB} --root-owner-group -Zxz --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
