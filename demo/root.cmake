# A data root with the demo title set up as the set-up would leave a game:
# ${CMAKE_BINARY_DIR}/demo-root/extracted/twd2/{exefs, romfs, quillgame.dll, .id}, and
# the demo's texture pack in mods/twd2.
# `quill2recomp --data-root build/demo-root --play` plays it.
set(QUILL_DEMO_ROOT ${CMAKE_BINARY_DIR}/demo-root)
set(QUILL_DEMO_GAME ${QUILL_DEMO_ROOT}/extracted/twd2)
file(GLOB_RECURSE QUILL_DEMO_ROMFS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/demo/romfs/*)
add_custom_command(
  OUTPUT ${QUILL_DEMO_GAME}/.laid-out
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILL_DEMO_GAME}/exefs
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/demo/exefs/main ${CMAKE_BINARY_DIR}/demo/exefs/sdk
          ${CMAKE_BINARY_DIR}/demo/exefs/main.npdm ${QUILL_DEMO_GAME}/exefs/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/demo/romfs ${QUILL_DEMO_GAME}/romfs
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/demo/romfs ${QUILL_DEMO_GAME}/romfs
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/demo/quillgame.dll ${CMAKE_BINARY_DIR}/demo/quillgame.dll.id
          ${QUILL_DEMO_GAME}/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUILL_DEMO_MODS} ${QUILL_DEMO_ROOT}/mods
  COMMAND ${CMAKE_COMMAND} -E touch ${QUILL_DEMO_GAME}/.laid-out
  DEPENDS demo_modules demo_gamecode ${CMAKE_BINARY_DIR}/demo/exefs/main ${QUILL_DEMO_MODS}/twd2/demo-pack/about.txt
          ${CMAKE_BINARY_DIR}/demo/romfs/data/stage/stage1.dat ${CMAKE_BINARY_DIR}/demo/quillgame.dll.id
          $<TARGET_FILE:demo_quillgame>
          ${QUILL_DEMO_ROMFS}
  COMMENT "Laying out the demo data root")
add_custom_target(demo_root ALL DEPENDS ${QUILL_DEMO_GAME}/.laid-out)

# The demo title's game files as a user has them after extracting the game: its exefs
# and romfs, no game-code library. `quill2recomp --prepare --game build/demo-game-files`
# sets the game up from them.
set(QUILL_DEMO_FILES ${CMAKE_BINARY_DIR}/demo-game-files)
add_custom_command(
  OUTPUT ${QUILL_DEMO_FILES}/.laid-out
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILL_DEMO_FILES}/exefs ${QUILL_DEMO_FILES}/romfs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILL_DEMO_FILES}/exefs
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/demo/exefs/main ${CMAKE_BINARY_DIR}/demo/exefs/sdk
          ${CMAKE_BINARY_DIR}/demo/exefs/main.npdm ${QUILL_DEMO_FILES}/exefs/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/demo/romfs ${QUILL_DEMO_FILES}/romfs
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/demo/romfs ${QUILL_DEMO_FILES}/romfs
  COMMAND ${CMAKE_COMMAND} -E touch ${QUILL_DEMO_FILES}/.laid-out
  DEPENDS demo_modules ${CMAKE_BINARY_DIR}/demo/exefs/main ${CMAKE_BINARY_DIR}/demo/romfs/data/stage/stage1.dat
          ${QUILL_DEMO_ROMFS}
  COMMENT "Laying out the demo's game files")
add_custom_target(demo_game_files ALL DEPENDS ${QUILL_DEMO_FILES}/.laid-out)
add_dependencies(demo_root demo_game_files)
