# The movie player on FFmpeg (libavformat, libavcodec, libavutil, and libswscale for
# pictures that are not already 8-bit 4:2:0). FFmpeg's libraries bring some 160
# shared libraries with them, tens of milliseconds at every process start, so the
# player is an object library of its own: the program, the host-replacement list
# and the movie tests, fuzz target and benchmark link it, no other test binary.
pkg_check_modules(QUILL_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
file(GLOB QUILL_MOVIE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/runtime/hle/movie_*.cpp)
get_target_property(quill_runtime_sources quillrt SOURCES)
list(REMOVE_ITEM quill_runtime_sources ${QUILL_MOVIE_SOURCES})
set_property(TARGET quillrt PROPERTY SOURCES ${quill_runtime_sources})
add_library(quillmovie OBJECT ${QUILL_MOVIE_SOURCES})
target_include_directories(quillmovie PUBLIC ${CMAKE_SOURCE_DIR}/runtime)
target_link_libraries(quillmovie PUBLIC PkgConfig::QUILL_FFMPEG Threads::Threads)
if(QUILL_FUZZ)
  target_compile_options(quillmovie PRIVATE -fsanitize=fuzzer-no-link)
endif()

function(quill_link_movie)
  foreach(target quill2recomp hle_symbols movie_extractor_test movie_decoder_test movie_bench movie_fuzz)
    if(TARGET ${target})
      target_link_libraries(${target} PRIVATE quillmovie)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quill_link_movie)
