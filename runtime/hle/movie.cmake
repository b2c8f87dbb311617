# The movie player on FFmpeg (libavformat, libavcodec, libavutil, and libswscale for
# pictures that are not already 8-bit 4:2:0). FFmpeg's libraries bring some 160
# shared libraries with them, tens of milliseconds at every process start, so the
# player is an object library of its own beside the services' layer: the program and
# what is linked like it (tools, fuzz targets, benchmarks) and the movie tests take
# it, no other test binary.
pkg_check_modules(QUILL_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
file(GLOB QUILL_MOVIE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/runtime/hle/movie_*.cpp)
get_target_property(quill_hle_sources quill_hle SOURCES)
list(REMOVE_ITEM quill_hle_sources ${QUILL_MOVIE_SOURCES})
set_property(TARGET quill_hle PROPERTY SOURCES ${quill_hle_sources})
add_library(quill_movie OBJECT ${QUILL_MOVIE_SOURCES})
target_link_libraries(quill_movie PUBLIC quill_hle PkgConfig::QUILL_FFMPEG Threads::Threads)
if(QUILL_FUZZ)
  target_compile_options(quill_movie PRIVATE -fsanitize=fuzzer-no-link)
endif()

function(quill_link_movie_tests)
  foreach(target movie_extractor_test movie_decoder_test)
    if(TARGET ${target})
      target_link_libraries(${target} PRIVATE quill_movie)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quill_link_movie_tests)
