# The API reference: Doxygen HTML of the installed headers, target
# api_reference, installed as the doc component (package libzefserver-doc).
# Doxygen fails on any warning, an undocumented public member among them, so
# building the reference checks that every one is documented.
option(ZEF_REQUIRE_API_REFERENCE "Fail when Doxygen is missing instead of skipping the reference" OFF)
find_program(ZEF_DOXYGEN doxygen)
if(NOT ZEF_DOXYGEN)
  if(ZEF_REQUIRE_API_REFERENCE)
    zef_missing_package("the program doxygen, which builds the API reference," doxygen)
  endif()
  message(STATUS "doxygen not found: no API reference")
  return()
endif()

set(ZEF_DOC_HEADERS
  ${PROJECT_SOURCE_DIR}/module/export.h
  ${PROJECT_SOURCE_DIR}/module/orva_api.h
  ${PROJECT_SOURCE_DIR}/module/api_entry.h
  ${PROJECT_SOURCE_DIR}/util/error.h
  ${PROJECT_SOURCE_DIR}/util/param.h
  ${PROJECT_SOURCE_DIR}/util/attr_writer.h
  ${PROJECT_SOURCE_DIR}/util/json_sort.h
  ${ZEF_GENERATED_INCLUDE_DIR}/zefserver_version.h
  ${PROJECT_SOURCE_DIR}/host/host.h
  ${PROJECT_SOURCE_DIR}/host/params.h
  ${PROJECT_SOURCE_DIR}/platform/orvasim.h)
set(ZEF_DOC_MAINPAGE ${PROJECT_SOURCE_DIR}/docs/reference.md)
set(ZEF_DOC_DIR ${PROJECT_BINARY_DIR}/api-reference)
# The examples the headers show with \snippet: a test of the suite, so that
# each one compiles and does what the reference says.
set(ZEF_DOC_EXAMPLES ${PROJECT_SOURCE_DIR}/tests/reference_examples_test.cpp)
# The page of error codes, from the one table of them; its folder is stripped
# from the reference like the others, so the build folder shows nowhere.
set(ZEF_DOC_ERROR_PAGE ${ZEF_DOC_DIR}/error_codes.md)
set(ZEF_ERROR_ADVICE ${PROJECT_SOURCE_DIR}/docs/errors.txt)
add_custom_command(OUTPUT ${ZEF_DOC_ERROR_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEF_DOC_DIR}
  COMMAND ${CMAKE_COMMAND} -DTABLE=${PROJECT_SOURCE_DIR}/host/error_codes.txt
    -DADVICE=${ZEF_ERROR_ADVICE} -DVERSION=${PROJECT_VERSION} -DMD=${ZEF_DOC_ERROR_PAGE}
    -P ${PROJECT_SOURCE_DIR}/host/error_codes.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/host/error_codes.txt ${ZEF_ERROR_ADVICE}
    ${PROJECT_SOURCE_DIR}/host/error_codes.cmake
  COMMENT "The reference's page of error codes"
  VERBATIM)
list(JOIN ZEF_DOC_HEADERS " " ZEF_DOC_INPUT)
string(APPEND ZEF_DOC_INPUT " ${ZEF_DOC_MAINPAGE} ${ZEF_DOC_ERROR_PAGE}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
add_custom_command(OUTPUT ${ZEF_DOC_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZEF_DOC_DIR}/html
  COMMAND ${ZEF_DOXYGEN} ${PROJECT_BINARY_DIR}/Doxyfile
  DEPENDS ${ZEF_DOC_HEADERS} ${ZEF_DOC_MAINPAGE} ${ZEF_DOC_ERROR_PAGE} ${ZEF_DOC_EXAMPLES}
    ${PROJECT_BINARY_DIR}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "API reference (Doxygen)"
  VERBATIM)
add_custom_target(api_reference ALL DEPENDS ${ZEF_DOC_DIR}/html/index.html)
install(DIRECTORY ${ZEF_DOC_DIR}/html
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libzefserver-doc
  COMPONENT doc)
# Registered with doc-base, so that documentation browsers list it.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/libzefserver-doc.doc-base
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
  RENAME libzefserver-doc
  COMPONENT doc)
