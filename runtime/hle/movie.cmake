# The movie player: FFmpeg's demuxers and decoders, and libswscale for pictures that
# are not already 8-bit 4:2:0.
pkg_check_modules(QUILL_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
target_link_libraries(quillrt PUBLIC PkgConfig::QUILL_FFMPEG)
