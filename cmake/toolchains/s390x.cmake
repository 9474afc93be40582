# Cross build for Debian s390x (64-bit, big-endian); the test programs run
# under qemu-s390x-static. Built in a chroot of the main archive
# (tools/chroot.sh): see ZEF_ROUTE.
set(ZEF_DEBIAN_ARCH s390x)
set(ZEF_MULTIARCH s390x-linux-gnu)
set(ZEF_GNU_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZEF_QEMU s390x)
set(ZEF_ROUTE chroot)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
