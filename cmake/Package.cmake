# Debian packages from the install components (cmake/Install.cmake):
#   libzefserver<SOVERSION>      the shared library and its SONAME link
#   libzefserver-dev             headers, namelink, CMake package with
#                                zef_add_module, zefserver.pc, the example
#   libzefserver-kit<SOVERSION>  the host and simulated appliance libraries
#   libzefserver-kit-dev         the module test kit: headers, namelinks,
#                                ZEFServer::Host, zefserver-host.pc
#   zefserver-tools              zefhost and orva-sim
#   libzefserver-doc             the API reference (when Doxygen is found)
# `cmake --build BUILD --target package` makes them all; configure BUILD
# with the release preset so that they install into /usr and the multiarch
# library folder, built with Debian's flags.

set(ZEF_JSONCPP_DEV_PACKAGE libjsoncpp-dev)
set(ZEF_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(ZEF_DEBIAN_BUILD_DIR ${PROJECT_BINARY_DIR}/debian)

# The Debian changelog, installed as each package's changelog.gz, is kept
# by hand beside CHANGELOG.md (which is not installed): each entry says
# itself what the release holds. A version bump without its entry would
# ship a changelog that names another version.
file(STRINGS ${ZEF_DEBIAN_DIR}/changelog _zef_changelog_head LIMIT_COUNT 1)
if(NOT _zef_changelog_head MATCHES "^zefserver \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${_zef_changelog_head}', "
    "not version ${PROJECT_VERSION}: add its entry")
endif()

# Every package carries its own copyright and changelog, as Debian policy
# wants, compressed without a time stamp.
zef_require_program(ZEF_GZIP gzip gzip)
add_custom_command(OUTPUT ${ZEF_DEBIAN_BUILD_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEF_DEBIAN_BUILD_DIR}
  COMMAND ${ZEF_GZIP} -9nc ${ZEF_DEBIAN_DIR}/changelog > ${ZEF_DEBIAN_BUILD_DIR}/changelog.gz
  DEPENDS ${ZEF_DEBIAN_DIR}/changelog
  COMMENT "Debian changelog")
add_custom_target(debian_changelog ALL DEPENDS ${ZEF_DEBIAN_BUILD_DIR}/changelog.gz)
foreach(component IN LISTS ZEF_COMPONENTS)
  string(TOUPPER ${component} _zef_upper)
  set(_zef_package ${ZEF_${_zef_upper}_PACKAGE})
  install(FILES ${ZEF_DEBIAN_DIR}/copyright ${ZEF_DEBIAN_BUILD_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_zef_package}
    COMPONENT ${component})
  if(EXISTS ${ZEF_DEBIAN_DIR}/${_zef_package}.lintian-overrides)
    install(FILES ${ZEF_DEBIAN_DIR}/${_zef_package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      RENAME ${_zef_package}
      COMPONENT ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zefserver)
set(CPACK_PACKAGE_VENDOR "ORVA")
set(CPACK_PACKAGE_CONTACT "ORVA ZEF developers <zef-dev@orva.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${ZEF_COMPONENTS})
# Stripping, and the dependencies from dpkg-shlibdeps, happen in the staging
# tree (cmake/DebPreBuild.cmake): CPack's own would strip less than Debian
# does and call ldconfig from maintainer scripts where a trigger belongs.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebPreBuild.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebPostBuild.cmake)
set(CPACK_ZEF_LIBDIR ${CMAKE_INSTALL_LIBDIR})
# What dpkg-shlibdeps answers for the libraries these packages bring
# themselves (debian/shlibs.local of a source package).
set(CPACK_ZEF_SHLIBS_LOCAL
  "libZEFServer ${PROJECT_VERSION_MAJOR} ${ZEF_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})")
foreach(_zef_lib IN LISTS ZEF_KIT_LIBRARIES)
  get_target_property(_zef_lib_name ${_zef_lib} OUTPUT_NAME)
  if(NOT _zef_lib_name)
    set(_zef_lib_name ${_zef_lib})
  endif()
  list(APPEND CPACK_ZEF_SHLIBS_LOCAL
    "lib${_zef_lib_name} ${PROJECT_VERSION_MAJOR} ${ZEF_KIT_PACKAGE} (= ${PROJECT_VERSION})")
endforeach()
# Every file of every package gets the time of the changelog's newest entry,
# so that two builds of one commit give the same packages (DebPreBuild.cmake
# reads it when the packages are made).
set(CPACK_ZEF_CHANGELOG ${ZEF_DEBIAN_DIR}/changelog)
# The architecture the files are built for, not the one CPack runs on; the
# target's strip, as this machine's refuses another processor's files.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZEF_DEBIAN_ARCH})
set(CPACK_ZEF_DEBIAN_ARCH ${ZEF_DEBIAN_ARCH})
set(CPACK_ZEF_STRIP ${CMAKE_STRIP})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SOURCE zefserver)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The library: co-installable for several architectures; ldconfig runs from
# the dpkg trigger. A shlibs file rather than a symbols file: the exported
# C++ interface is pinned by the version script and checked against the
# committed ABI baseline on every test run, and mangled C++ symbols would
# need a symbols file per architecture (see its lintian override).
set(_zef_shlibs ${ZEF_DEBIAN_BUILD_DIR}/shlibs)
file(WRITE ${_zef_shlibs}
  "libZEFServer ${PROJECT_VERSION_MAJOR} ${ZEF_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZEF_RUNTIME_PACKAGE})
# CPack of this CMake writes no Multi-Arch field; it goes in after the
# section, a field CPack copies as given.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs\nMulti-Arch: same")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${ZEF_DEBIAN_DIR}/triggers ${_zef_shlibs})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "folder-sync server web API module and its utility library
The appliance's web API host loads libZEFServer to serve the
ORVA.ZEF.Server API. The library also exports the ORVA_ZEF utility
library (parameter readers, error replies, additional-field writer,
sorting and paging of JSON lists) for the appliance's other modules.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZEF_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${ZEF_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), ${ZEF_JSONCPP_DEV_PACKAGE}")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS
  "${ZEF_KITDEV_PACKAGE}, ${ZEF_TOOLS_PACKAGE}, ${ZEF_DOC_PACKAGE}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "folder-sync server web API module: development files
Headers of the ORVA_ZEF utility library and of the web API host
interface, the CMake package (find_package(ZEFServer CONFIG), target
ZEFServer::ZEFServer, function zef_add_module) and the pkg-config file
(zefserver, with the module flags in its module_cflags and module_ldflags
variables) for building web API modules that use the utility library,
and an example module in /usr/share/doc/libzefserver-dev/examples.")

set(CPACK_DEBIAN_KIT_PACKAGE_NAME ${ZEF_KIT_PACKAGE})
set(CPACK_DEBIAN_KIT_PACKAGE_SECTION "libs\nMulti-Arch: same")
# The kit's libraries are an interface of this source only: packages built
# on them need this very version.
set(_zef_kit_shlibs ${ZEF_DEBIAN_BUILD_DIR}/kit/shlibs)
set(_zef_kit_shlibs_text "")
foreach(_zef_line IN LISTS CPACK_ZEF_SHLIBS_LOCAL)
  if(_zef_line MATCHES " ${ZEF_KIT_PACKAGE} ")
    string(APPEND _zef_kit_shlibs_text "${_zef_line}\n")
  endif()
endforeach()
file(WRITE ${_zef_kit_shlibs} "${_zef_kit_shlibs_text}")
set(CPACK_DEBIAN_KIT_PACKAGE_CONTROL_EXTRA ${ZEF_DEBIAN_DIR}/triggers ${_zef_kit_shlibs})
set(CPACK_DEBIAN_KIT_DESCRIPTION
  "folder-sync server web API module: host and simulated appliance libraries
The web API host library loads modules with dlopen, binds their API
tables and dispatches requests to them. The simulated appliance's
libraries stand in for the sync engine's and the platform's libraries,
keeping their state in plain files under one folder. zefhost and
orva-sim run on them, and module tests link them.")

set(CPACK_DEBIAN_KITDEV_PACKAGE_NAME ${ZEF_KITDEV_PACKAGE})
set(CPACK_DEBIAN_KITDEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_KITDEV_PACKAGE_DEPENDS
  "${ZEF_KIT_PACKAGE} (= ${PROJECT_VERSION}), ${ZEF_DEV_PACKAGE} (= ${PROJECT_VERSION}), ${ZEF_JSONCPP_DEV_PACKAGE}")
# A module's test on the kit is a GoogleTest program, as the example's is;
# the example leaves its test out, and says so, without it.
set(CPACK_DEBIAN_KITDEV_PACKAGE_RECOMMENDS "libgtest-dev")
set(CPACK_DEBIAN_KITDEV_DESCRIPTION
  "folder-sync server web API module: module test kit
Component Host of the CMake package (target ZEFServer::Host) and the
pkg-config file zefserver-host link a test program with the web API host
library and the simulated appliance, so that it can load a module beside
libZEFServer with dlopen, as the appliance does, and call its methods.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME ${ZEF_DOC_PACKAGE})
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_DESCRIPTION
  "folder-sync server web API module: API reference
HTML reference of the installed headers of libzefserver-dev and
libzefserver-kit-dev: what each parameter reader accepts, what each
status means, how pages and totals behave, ownership and lifetimes.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZEF_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
# zefhost opens libZEFServer with dlopen, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ZEF_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "folder-sync server web API module: host and simulated appliance
zefhost loads web API modules as the appliance's host does and answers
their requests from the command line or over HTTP. orva-sim creates and
inspects a simulated appliance: the sync engine's and the platform's
state kept in plain files under one folder, which the stand-in engine
and platform libraries of libzefserver-kit read and change.")

include(CPack)
