# One setting applies the sanitizers to every target, so the module, the host,
# the simulated appliance and the tests share one runtime.
if(ZEF_SANITIZE)
  string(REPLACE ";" "," _zef_san "${ZEF_SANITIZE}")
  add_compile_options(-fsanitize=${_zef_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_zef_san})
  message(STATUS "Sanitizers: ${_zef_san}")
endif()
