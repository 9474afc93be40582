# Cross build for Debian armhf; the test programs run under qemu-arm-static.
set(ZEF_DEBIAN_ARCH armhf)
set(ZEF_MULTIARCH arm-linux-gnueabihf)
set(ZEF_GNU_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZEF_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
