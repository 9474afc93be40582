# Cross build for Debian armel (ARMv5, soft-float); the test programs run
# under qemu-arm-static. Built in a chroot of the main archive
# (tools/chroot.sh): see ZEF_ROUTE.
set(ZEF_DEBIAN_ARCH armel)
set(ZEF_MULTIARCH arm-linux-gnueabi)
set(ZEF_GNU_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZEF_QEMU arm)
set(ZEF_ROUTE chroot)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
