# Helper programs of the benchmarks (not Google Benchmark programs): built
# into build/bench/ beside them.
if(NOVRA_BUILD_GTK)
  pkg_check_modules(BARE_WEBVIEW_DEPS IMPORTED_TARGET webkit2gtk-4.1)
  if(BARE_WEBVIEW_DEPS_FOUND)
    add_executable(bare_webview ${CMAKE_SOURCE_DIR}/bench/programs/bare_webview.c)
    target_link_libraries(bare_webview PRIVATE PkgConfig::BARE_WEBVIEW_DEPS)
    set_target_properties(bare_webview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endif()
endif()
