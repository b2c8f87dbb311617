# The game's file lists (game_files.txt) built into the runtime as one text.
set(QUILL_GAME_FILES ${CMAKE_SOURCE_DIR}/runtime/hle/game_files.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILL_GAME_FILES})
file(READ ${QUILL_GAME_FILES} QUILL_GAME_FILES_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/game_files_data.cpp
     CONTENT "// Made from runtime/hle/game_files.txt when the build is configured.\nextern \"C\" const char g_romfs_game_files_builtin[] = R\"quillrows(@QUILL_GAME_FILES_TEXT@)quillrows\";\n"
     @ONLY)
target_sources(quill_hle PRIVATE ${CMAKE_BINARY_DIR}/generated/game_files_data.cpp)
