# zefhost(1) and orva-sim(1), written by help2man from each program's own
# --help at build time, so that a page always shows the options the program
# has, and zefserver-errors(7) from the error table. Compressed as Debian
# ships manual pages.
find_program(ZEF_HELP2MAN help2man)
find_program(ZEF_GZIP gzip)
if(NOT ZEF_HELP2MAN OR NOT ZEF_GZIP)
  message(STATUS "help2man or gzip not found: no manual pages (Debian packages help2man, gzip)")
  return()
endif()

set(ZEF_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# The pages' date: the changelog's newest entry's where dpkg-dev is there to
# read it, else help2man's own (today).
find_program(ZEF_DPKG_PARSECHANGELOG dpkg-parsechangelog)
set(ZEF_MAN_DATE_ENV)
if(ZEF_DPKG_PARSECHANGELOG)
  execute_process(COMMAND ${ZEF_DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
      -STimestamp
    OUTPUT_VARIABLE _zef_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _zef_rc)
  if(_zef_rc EQUAL 0)
    set(ZEF_MAN_DATE_ENV SOURCE_DATE_EPOCH=${_zef_epoch})
  endif()
endif()
set(zef_man_zefhost_name "load web API modules and answer their requests")
set(zef_man_orva-sim_name "create and inspect a simulated appliance")
set(ZEF_MAN_PAGES)
foreach(program zefhost orva-sim)
  set(page ${ZEF_MAN_DIR}/${program}.1)
  zef_runnable(${program} run)
  # --version-string: the page names the package's version whatever the
  # program prints; sanitizer runtimes would otherwise add their own noise.
  # The sections --help has no room for (exit status, environment, files,
  # examples, see also) come from docs/man/PROGRAM.h2m. The date is the
  # changelog's, so that two builds of one commit write the same page.
  set(include ${PROJECT_SOURCE_DIR}/docs/man/${program}.h2m)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEF_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      ${ZEF_MAN_DATE_ENV}
      "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:ORVAHost>:$<TARGET_FILE_DIR:orvasim>"
      ${ZEF_HELP2MAN} --no-info --no-discard-stderr --include=${include}
      --version-string=${PROJECT_VERSION}
      --name=${zef_man_${program}_name}
      --output=${page} ${run}
    COMMAND ${ZEF_GZIP} -9nf ${page}
    DEPENDS ${program} ${include}
    COMMENT "Manual page ${program}(1)"
    VERBATIM)
  list(APPEND ZEF_MAN_PAGES ${page}.gz)
endforeach()
# zefserver-errors(7): the error codes, from the one table of them, with
# the advice on a module's own codes; the same date as the others.
set(ZEF_ERRORS_PAGE ${ZEF_MAN_DIR}/zefserver-errors.7)
add_custom_command(OUTPUT ${ZEF_ERRORS_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEF_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E env ${ZEF_MAN_DATE_ENV}
    ${CMAKE_COMMAND} -DTABLE=${PROJECT_SOURCE_DIR}/host/error_codes.txt
      -DADVICE=${PROJECT_SOURCE_DIR}/docs/errors.txt -DVERSION=${PROJECT_VERSION}
      -DMAN=${ZEF_ERRORS_PAGE} -P ${PROJECT_SOURCE_DIR}/host/error_codes.cmake
  COMMAND ${ZEF_GZIP} -9nf ${ZEF_ERRORS_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/host/error_codes.txt ${PROJECT_SOURCE_DIR}/docs/errors.txt
    ${PROJECT_SOURCE_DIR}/host/error_codes.cmake
  COMMENT "Manual page zefserver-errors(7)"
  VERBATIM)
add_custom_target(man_pages ALL DEPENDS ${ZEF_MAN_PAGES} ${ZEF_ERRORS_PAGE}.gz)
install(FILES ${ZEF_MAN_PAGES}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT ${ZEF_TOOLS_COMPONENT})
install(FILES ${ZEF_ERRORS_PAGE}.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man7
  COMPONENT ${ZEF_TOOLS_COMPONENT})
