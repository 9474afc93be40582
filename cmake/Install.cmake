# What `cmake --install` puts in place for the appliance's other web API
# modules: the library with its SONAME links, the headers of the utility
# library and of the host interface, a CMake package and a pkg-config file.
# Two components, so that the Debian packages (cmake/Package.cmake) can split
# them: "runtime" holds what a loaded module needs, "dev" what building one
# against it needs. Nothing else of the tree installs: the host and the
# simulated appliance are development tools, not part of the product.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEF_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ZEFServer)
set(ZEF_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZEFServer)
set(ZEF_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ZEF_RUNTIME_COMPONENT runtime)
set(ZEF_DEV_COMPONENT dev)

# INCLUDES DESTINATION gives the exported target its include folder, so that
# consumers write the same "module/..." and "util/..." includes as this tree.
install(TARGETS ZEFServer
  EXPORT ZEFServerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ${ZEF_RUNTIME_COMPONENT}
    NAMELINK_COMPONENT ${ZEF_DEV_COMPONENT}
  INCLUDES DESTINATION ${ZEF_INSTALL_INCLUDEDIR})

# The headers a module needs to use the utility library and declare its own
# table. The platform and engine headers stay private: they describe what the
# module itself calls, not what it offers.
install(FILES
    ${PROJECT_SOURCE_DIR}/module/export.h
    ${PROJECT_SOURCE_DIR}/module/orva_api.h
    ${PROJECT_SOURCE_DIR}/module/api_entry.h
  DESTINATION ${ZEF_INSTALL_INCLUDEDIR}/module
  COMPONENT ${ZEF_DEV_COMPONENT})
install(FILES
    ${PROJECT_SOURCE_DIR}/util/error.h
    ${PROJECT_SOURCE_DIR}/util/param.h
    ${PROJECT_SOURCE_DIR}/util/attr_writer.h
    ${PROJECT_SOURCE_DIR}/util/json_sort.h
  DESTINATION ${ZEF_INSTALL_INCLUDEDIR}/util
  COMPONENT ${ZEF_DEV_COMPONENT})

install(EXPORT ZEFServerTargets
  NAMESPACE ZEFServer::
  FILE ZEFServerTargets.cmake
  DESTINATION ${ZEF_INSTALL_CMAKEDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ZEFServerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZEFServerConfig.cmake
  INSTALL_DESTINATION ${ZEF_INSTALL_CMAKEDIR})
# A new major version is a new SONAME: modules built for another one must not
# pick this one up.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ZEFServerConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/ZEFServerConfig.cmake
    ${PROJECT_BINARY_DIR}/ZEFServerConfigVersion.cmake
  DESTINATION ${ZEF_INSTALL_CMAKEDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})

# The .pc file finds its prefix from its own place, so that a tree installed
# with `cmake --install --prefix` or unpacked from a package elsewhere than
# its configured prefix still gives the right paths.
file(RELATIVE_PATH ZEF_PC_PREFIX_FROM_PCFILEDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZEF_PC_PREFIX_FROM_PCFILEDIR "${ZEF_PC_PREFIX_FROM_PCFILEDIR}")
file(RELATIVE_PATH ZEF_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ZEF_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_INCLUDEDIR}/ZEFServer)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zefserver.pc.in
  ${PROJECT_BINARY_DIR}/zefserver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zefserver.pc
  DESTINATION ${ZEF_INSTALL_PKGCONFIGDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
