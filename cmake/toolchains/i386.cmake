# Cross build for Debian i386; the test programs run natively: this kernel runs them itself.
set(ZEF_DEBIAN_ARCH i386)
set(ZEF_MULTIARCH i386-linux-gnu)
set(ZEF_GNU_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEF_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
