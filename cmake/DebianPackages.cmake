# What the build looks for and does not find names the Debian package that
# brings it, so that a clone on a bare machine says what to install. Read by
# the build and by the packaging scripts CPack runs (cmake -P).
include_guard(GLOBAL)

# zef_missing_package(WHAT PACKAGE): stops with the line that names PACKAGE.
function(zef_missing_package what package)
  message(FATAL_ERROR "${what} is missing; the Debian package ${package} brings it: "
    "sudo apt-get install ${package}")
endfunction()

# zef_require_program(VAR PROGRAM PACKAGE): find_program(VAR PROGRAM), and
# when it finds nothing, the error that names PACKAGE.
function(zef_require_program var program package)
  find_program(${var} ${program})
  if(NOT ${var})
    zef_missing_package("the program ${program}" ${package})
  endif()
  # A script (cmake -P, CPack's) has no cache to keep the result in.
  set(${var} "${${var}}" PARENT_SCOPE)
endfunction()
