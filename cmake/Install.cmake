# What `cmake --install` puts in place, in components that the Debian
# packages (cmake/Package.cmake) split along:
#   runtime  the library a loaded module needs, with its SONAME link
#   dev      headers, namelink, CMake package (zef_add_module) and pkg-config
#            file for building another module, and the example module
#   kit      the host and simulated appliance libraries, versioned, that the
#            programs run on and module tests link
#   kitdev   the test kit's headers, namelinks, CMake targets and .pc file
#   tools    zefhost and orva-sim, their man pages and completions
#   doc      the API reference of the installed headers
# Each component also carries the copyright and changelog of its package.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEF_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ZEFServer)
set(ZEF_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZEFServer)
set(ZEF_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ZEF_RUNTIME_COMPONENT runtime)
set(ZEF_DEV_COMPONENT dev)
set(ZEF_KIT_COMPONENT kit)
set(ZEF_KITDEV_COMPONENT kitdev)
set(ZEF_TOOLS_COMPONENT tools)
set(ZEF_DOC_COMPONENT doc)
set(ZEF_RUNTIME_PACKAGE libzefserver${PROJECT_VERSION_MAJOR})
set(ZEF_DEV_PACKAGE libzefserver-dev)
set(ZEF_KIT_PACKAGE libzefserver-kit${PROJECT_VERSION_MAJOR})
set(ZEF_KITDEV_PACKAGE libzefserver-kit-dev)
set(ZEF_TOOLS_PACKAGE zefserver-tools)
set(ZEF_DOC_PACKAGE libzefserver-doc)
set(ZEF_COMPONENTS runtime dev kit kitdev tools)
if(TARGET api_reference)
  list(APPEND ZEF_COMPONENTS doc)
endif()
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

# ---- kit and kitdev: the module test kit ------------------------------------
# ZEFServer::Host: our host library (request, response, loader) and the
# simulated appliance's libraries, so that another module's developer can
# load their module, and libZEFServer beside it, in an ordinary test program.
# Like the appliance, the program links no module: the host opens each one
# with dlopen. The libraries are versioned with the package and live in the
# library folder, so that a test program runs without an rpath.
set(ZEF_KIT_LIBRARIES ORVAHost orvasim orvasim_engine orvasim_core orvasim_service)
set_target_properties(${ZEF_KIT_LIBRARIES} PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
add_library(ZEFServerHost INTERFACE)
set_target_properties(ZEFServerHost PROPERTIES EXPORT_NAME Host)
# liborvasim: the simulated appliance's control interface (platform/orvasim.h)
# that tests call; the host brings the stand-ins' other libraries.
target_link_libraries(ZEFServerHost INTERFACE ORVAHost orvasim)
install(TARGETS ${ZEF_KIT_LIBRARIES} ZEFServerHost
  EXPORT ZEFServerHostTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ${ZEF_KIT_COMPONENT}
    NAMELINK_COMPONENT ${ZEF_KITDEV_COMPONENT}
    PERMISSIONS ${ZEF_LIBRARY_PERMISSIONS}
  INCLUDES DESTINATION ${ZEF_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/host.h ${PROJECT_SOURCE_DIR}/host/params.h
  DESTINATION ${ZEF_INSTALL_INCLUDEDIR}/host
  COMPONENT ${ZEF_KITDEV_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/platform/orvasim.h
  DESTINATION ${ZEF_INSTALL_INCLUDEDIR}/platform
  COMPONENT ${ZEF_KITDEV_COMPONENT})
install(EXPORT ZEFServerHostTargets
  NAMESPACE ZEFServer::
  FILE ZEFServerHostTargets.cmake
  DESTINATION ${ZEF_INSTALL_CMAKEDIR}
  COMPONENT ${ZEF_KITDEV_COMPONENT})

# ---- tools: the programs ----------------------------------------------------
# The programs find the kit's libraries in the library folder, as any
# program does: no rpath, so no path of this build in what is installed.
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
    ${CMAKE_CURRENT_LIST_DIR}/ZEFServerModule.cmake
  DESTINATION ${ZEF_INSTALL_CMAKEDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})

# The version script of a module, for modules built with pkg-config's
# module_ldflags (zef_add_module writes its own, with any EXPORTS).
set(ZEF_MODULE_DATADIR_NAME zefserver)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/module.map
  DESTINATION ${CMAKE_INSTALL_DATADIR}/${ZEF_MODULE_DATADIR_NAME}
  COMPONENT ${ZEF_DEV_COMPONENT})

# The example module, as a developer copies it to start their own: it builds
# from that folder against the installed packages.
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/README.md
    ${PROJECT_SOURCE_DIR}/examples/share_list.cpp
    ${PROJECT_SOURCE_DIR}/examples/share_list_test.cpp
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ZEF_DEV_PACKAGE}/examples
  COMPONENT ${ZEF_DEV_COMPONENT})

# The .pc files name the configured prefix, as the distribution's own do; a
# tree unpacked elsewhere needs its prefix rewritten.
file(RELATIVE_PATH ZEF_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH ZEF_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_INCLUDEDIR}/ZEFServer)
file(RELATIVE_PATH ZEF_PC_DATADIR ${CMAKE_INSTALL_PREFIX}
  ${CMAKE_INSTALL_FULL_DATADIR}/${ZEF_MODULE_DATADIR_NAME})
foreach(pc zefserver zefserver-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/zefserver.pc
  DESTINATION ${ZEF_INSTALL_PKGCONFIGDIR}
  COMPONENT ${ZEF_DEV_COMPONENT})
install(FILES ${PROJECT_BINARY_DIR}/zefserver-host.pc
  DESTINATION ${ZEF_INSTALL_PKGCONFIGDIR}
  COMPONENT ${ZEF_KITDEV_COMPONENT})

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
