# Shared by the toolchain files beside it, each of which sets ZEF_DEBIAN_ARCH
# (the Debian architecture name), ZEF_MULTIARCH (its multiarch triplet),
# ZEF_GNU_TRIPLET (the prefix of its cross tools), CMAKE_SYSTEM_PROCESSOR and
# ZEF_QEMU (the qemu user emulator, empty where this kernel runs the
# programs itself) before including it.
# The cross compilers and the foreign libraries come from Debian's packages
# (tools/cross.sh setup ARCH installs them): libraries and headers live in the
# multiarch folders of / itself, not in a separate system root.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ZEF_GNU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZEF_GNU_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEF_MULTIARCH})
# Debian's cross tools: the native ones refuse or misread foreign files.
foreach(tool IN ITEMS ar ranlib strip objcopy objdump nm readelf)
  string(TOUPPER ${tool} _zef_upper)
  find_program(CMAKE_${_zef_upper} ${ZEF_GNU_TRIPLET}-${tool})
endforeach()
set(PKG_CONFIG_EXECUTABLE ${ZEF_MULTIARCH}-pkg-config CACHE FILEPATH "pkg-config of the target")

# Libraries, headers and CMake packages of the target only; programs (help2man,
# gzip, abidiff) of this machine.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The plain static emulator, through which ctest runs the test programs and
# the build runs what it runs (help2man, test discovery). Not `-L
# /usr/TRIPLET`: that folder's loader belongs to the cross toolchain, not to
# the target's C library that the programs link, and threads crash with the
# mix.
if(ZEF_QEMU)
  # Cached, so that tools/check_install.sh runs the built programs the same way.
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${ZEF_QEMU}-static CACHE FILEPATH
    "Runs the target's programs on this machine")
endif()

# GNUInstallDirs gives Debian's multiarch library folder to native builds
# for /usr only; a cross build for /usr gets its target's one the same way.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CMAKE_INSTALL_LIBDIR lib/${ZEF_MULTIARCH} CACHE PATH "Object code libraries (lib/${ZEF_MULTIARCH})")
endif()
