# liblz4 is the yardstick of the decompressor's benchmark, and only there.
pkg_check_modules(LZ4 QUIET IMPORTED_TARGET liblz4)
if(TARGET lz4_bench)
  if(TARGET PkgConfig::LZ4)
    target_link_libraries(lz4_bench PRIVATE PkgConfig::LZ4)
  else()
    set_target_properties(lz4_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
