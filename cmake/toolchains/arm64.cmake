# Cross build for Debian arm64; the test programs run under qemu-aarch64-static.
set(ZEF_DEBIAN_ARCH arm64)
set(ZEF_MULTIARCH aarch64-linux-gnu)
set(ZEF_GNU_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEF_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
