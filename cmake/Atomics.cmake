# 64-bit atomics: where the processor has no instruction for them (armel,
# ARMv5), GCC calls libatomic's __atomic_*_8 functions, which a program must
# then link itself. Sets
#   ZEF_ATOMIC_LIBRARIES       what a target using 64-bit atomics links:
#                              nothing, or atomic;
#   ZEF_ATOMIC64_LOCK_FREE     whether they are lock-free. libatomic's stand-in
#                              takes a lock of its own process, so an atomic in
#                              memory shared between processes is not one.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

# Loaded and added to, so that the compiler cannot fold the operations away.
set(_zef_atomic64_source [=[
#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> counter{0};
int main(int argc, char**) {
    counter.fetch_add(static_cast<std::uint64_t>(argc), std::memory_order_relaxed);
    return static_cast<int>(counter.load());
}
]=])

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("${_zef_atomic64_source}" ZEF_ATOMIC64_LINKS_ALONE)
if(ZEF_ATOMIC64_LINKS_ALONE)
  set(ZEF_ATOMIC_LIBRARIES "")
else()
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_zef_atomic64_source}" ZEF_ATOMIC64_LINKS_WITH_LIBATOMIC)
  if(NOT ZEF_ATOMIC64_LINKS_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics link neither alone nor with -latomic "
      "(is libatomic of the target's GCC installed?)")
  endif()
  set(ZEF_ATOMIC_LIBRARIES atomic)
endif()
cmake_reset_check_state()
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([=[
#include <atomic>
#include <cstdint>
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
int main() { return 0; }
]=] ZEF_ATOMIC64_LOCK_FREE)
cmake_pop_check_state()
if(ZEF_ATOMIC_LIBRARIES)
  set(_zef_atomic_how "through libatomic")
else()
  set(_zef_atomic_how "inline")
endif()
if(NOT ZEF_ATOMIC64_LOCK_FREE)
  string(APPEND _zef_atomic_how ", not lock-free")
endif()
message(STATUS "64-bit atomics: ${_zef_atomic_how}")
