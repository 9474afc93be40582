# Debian packages from the install components (cmake/Install.cmake):
#   libzefserver<SOVERSION>  the shared library and its SONAME link
#   libzefserver-dev         headers, namelink, CMake package, pkg-config file
# `cpack -G DEB` in the build folder makes both.

set(ZEF_RUNTIME_PACKAGE libzefserver${PROJECT_VERSION_MAJOR})
set(ZEF_DEV_PACKAGE libzefserver-dev)
# Used only when dpkg-shlibdeps is missing; it otherwise finds the real
# JsonCpp runtime package from the library's NEEDED entries.
set(ZEF_JSONCPP_RUNTIME_PACKAGE libjsoncpp25)
set(ZEF_JSONCPP_DEV_PACKAGE libjsoncpp-dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libzefserver)
set(CPACK_PACKAGE_VENDOR "ORVA")
set(CPACK_PACKAGE_CONTACT "ORVA ZEF developers <zef-dev@orva.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${ZEF_RUNTIME_COMPONENT} ${ZEF_DEV_COMPONENT})
set(CPACK_COMPONENT_DEV_DEPENDS ${ZEF_RUNTIME_COMPONENT})

# Debian: one package per component, named and described as the archive
# would, with the -dev package tied to the runtime of exactly this version.
# Each description's first line is its package's synopsis, so no package-wide
# summary is set (CPack would put it in front of both).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A shlibs file, so that packages of modules linking the library get their
# dependency on the runtime package from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZEF_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Folder-sync server web API module and its utility library
The appliance's web API host loads libZEFServer to serve the
ORVA.ZEF.Server API. The library also exports the ORVA_ZEF utility
library (parameter readers, error replies, additional-field writer,
sorting and paging of JSON lists) for the appliance's other modules.")
find_program(ZEF_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZEF_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the runtime package names its dependencies itself")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${ZEF_JSONCPP_RUNTIME_PACKAGE}, libc6, libstdc++6")
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZEF_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZEF_JSONCPP_DEV_PACKAGE}")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Folder-sync server web API module: development files
Headers of the ORVA_ZEF utility library and of the web API host
interface, the CMake package (find_package(ZEFServer CONFIG), target
ZEFServer::ZEFServer) and the pkg-config file (zefserver) for building
web API modules that use the utility library.")

include(CPack)
