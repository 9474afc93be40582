# What `cmake --install` puts in place, in three components that the Debian
# packages (cmake/Package.cmake) split along:
#   runtime  the library a loaded module needs, with its SONAME link
#   dev      headers, namelink, CMake package and pkg-config files for building
#            another module, and the module test kit's headers and targets
#   tools    zefhost and orva-sim, the host and simulated appliance libraries
#            they run on (which the test kit links too), man pages, completions
# Each component also carries the copyright and changelog of its package.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEF_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ZEFServer)
set(ZEF_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZEFServer)
set(ZEF_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The host and the simulated appliance are development tools, not a public
# library: they live in a private folder that only our programs and the test
# kit's targets name.
set(ZEF_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zefserver)
set(ZEF_RUNTIME_COMPONENT runtime)
set(ZEF_DEV_COMPONENT dev)
set(ZEF_TOOLS_COMPONENT tools)
set(ZEF_RUNTIME_PACKAGE libzefserver${PROJECT_VERSION_MAJOR})
set(ZEF_DEV_PACKAGE libzefserver-dev)
set(ZEF_TOOLS_PACKAGE zefserver-tools)
# Shared libraries are not programs: Debian installs them without the
# execute bits.
set(ZEF_LIBRARY_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# ---- runtime and dev: the library -------------------------------------------
# INCLUDES DESTINATION gives the exported target its include folder, so that
# consumers write the same "module/..." and "util/..." includes as this tree.
install(TARGETS ZEFServer
  EXPORT ZEFServerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ${ZEF_RUNTIME_COMPONENT}
    NAMELINK_COMPONENT ${ZEF_DEV_COMPONENT}
    PERMISSIONS ${ZEF_LIBRARY_PERMISSIONS}
  INCLUDES DESTINATION ${ZEF_INSTALL_INCLUDEDIR})

# The headers a module needs to use the utility library and declare its own
# table. The platform and engine headers and this module's handler
# declarations stay private: they describe what the module itself calls and
# serves, not what it offers.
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
install(FILES ${ZEF_GENERATED_INCLUDE_DIR}/zefserver_version.h
  DESTINATION ${ZEF_INSTALL_INCLUDEDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})

install(EXPORT ZEFServerTargets
  NAMESPACE ZEFServer::
  FILE ZEFServerTargets.cmake
  DESTINATION ${ZEF_INSTALL_CMAKEDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})

# ---- tools and dev: the module test kit -------------------------------------
# ZEFServer::Host: our host library (request, response, loader) and the
# simulated appliance's libraries, so that another module's developer can
# load their module beside libZEFServer in an ordinary test program.
set(ZEF_KIT_LIBRARIES ORVAHost orvasim orvasim_engine orvasim_core orvasim_service)
# The simulated appliance's libraries find each other in their own folder.
set_target_properties(${ZEF_KIT_LIBRARIES} PROPERTIES INSTALL_RPATH "\$ORIGIN")
add_library(ZEFServerHost INTERFACE)
set_target_properties(ZEFServerHost PROPERTIES EXPORT_NAME Host)
target_link_libraries(ZEFServerHost INTERFACE ORVAHost orvasim_platform)
install(TARGETS ${ZEF_KIT_LIBRARIES} orvasim_platform ZEFServerHost
  EXPORT ZEFServerHostTargets
  LIBRARY DESTINATION ${ZEF_INSTALL_PRIVATE_LIBDIR}
    COMPONENT ${ZEF_TOOLS_COMPONENT}
    NAMELINK_COMPONENT ${ZEF_TOOLS_COMPONENT}
    PERMISSIONS ${ZEF_LIBRARY_PERMISSIONS}
  INCLUDES DESTINATION ${ZEF_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/host.h ${PROJECT_SOURCE_DIR}/host/params.h
  DESTINATION ${ZEF_INSTALL_INCLUDEDIR}/host
  COMPONENT ${ZEF_DEV_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/platform/orvasim.h
  DESTINATION ${ZEF_INSTALL_INCLUDEDIR}/platform
  COMPONENT ${ZEF_DEV_COMPONENT})
install(EXPORT ZEFServerHostTargets
  NAMESPACE ZEFServer::
  FILE ZEFServerHostTargets.cmake
  DESTINATION ${ZEF_INSTALL_CMAKEDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})

# The programs find the kit's libraries from their own place, so that an
# unpacked or relocated tree works as well as the installed one.
file(RELATIVE_PATH ZEF_BIN_TO_PRIVATE_LIBDIR
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ZEF_INSTALL_PRIVATE_LIBDIR})
set_target_properties(zefhost orva-sim PROPERTIES
  INSTALL_RPATH "\$ORIGIN/${ZEF_BIN_TO_PRIVATE_LIBDIR}")
install(TARGETS zefhost orva-sim
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT ${ZEF_TOOLS_COMPONENT})
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/completions/zefhost ${PROJECT_SOURCE_DIR}/completions/orva-sim
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT ${ZEF_TOOLS_COMPONENT})

# ---- the CMake package and the pkg-config files -----------------------------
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

# The .pc files find their prefix from their own place, so that a tree
# installed with `cmake --install --prefix` or unpacked from a package
# elsewhere than its configured prefix still gives the right paths.
file(RELATIVE_PATH ZEF_PC_PREFIX_FROM_PCFILEDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZEF_PC_PREFIX_FROM_PCFILEDIR "${ZEF_PC_PREFIX_FROM_PCFILEDIR}")
file(RELATIVE_PATH ZEF_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ZEF_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_INCLUDEDIR}/ZEFServer)
set(ZEF_PC_PRIVATE_LIBDIR ${ZEF_PC_LIBDIR}/zefserver)
foreach(pc zefserver zefserver-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${ZEF_INSTALL_PKGCONFIGDIR}
    COMPONENT ${ZEF_DEV_COMPONENT})
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
