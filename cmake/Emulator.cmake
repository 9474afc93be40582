# Programs that the build and the tests start themselves (help2man reads their
# --help, tests start zefhost and orva-sim from a shell or a browser's
# driver) are started by path. A cross build for a processor this machine
# does not run gets, beside each such program, a launcher that runs it through
# CMAKE_CROSSCOMPILING_EMULATOR, so that nothing depends on whether the
# kernel would hand the program to an emulator by itself.

# zef_runnable(TARGET OUT): OUT becomes the path to start TARGET by.
function(zef_runnable target out)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(launcher ${PROJECT_BINARY_DIR}/emulated/${target})
  get_property(made GLOBAL PROPERTY ZEF_LAUNCHERS)
  if(NOT target IN_LIST made)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
    file(GENERATE OUTPUT ${launcher}
      CONTENT "#!/bin/sh\nexec '${emulator}' '$<TARGET_FILE:${target}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL APPEND PROPERTY ZEF_LAUNCHERS ${target})
  endif()
  set(${out} ${launcher} PARENT_SCOPE)
endfunction()
