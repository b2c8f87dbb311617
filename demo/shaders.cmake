# The demo's shaders: GLSL compiled by glslc and one module assembled by spirv-as,
# each turned into a C array in the generated game code's folder (demo_shaders.h).
find_program(QUILL_GLSLC glslc REQUIRED)
find_program(QUILL_SPIRV_AS spirv-as REQUIRED)
set(QUILL_DEMO_SPV ${QUILL_DEMO_DIR}/spv)
set(QUILL_DEMO_SHADER_FILES)
foreach(shader triangle.vert two_outputs.frag member_stride.spvasm screen.vert colour.frag thin.vert world.vert
               textured.frag)
  string(REGEX REPLACE "[.]" "_" name ${shader})
  set(source ${CMAKE_SOURCE_DIR}/demo/shaders/${shader})
  if(shader MATCHES "[.]spvasm$")
    set(tool ${QUILL_SPIRV_AS} --target-env vulkan1.1 ${source} -o ${QUILL_DEMO_SPV}/${name}.spv)
  else()
    set(tool ${QUILL_GLSLC} --target-env=vulkan1.1 ${source} -o ${QUILL_DEMO_SPV}/${name}.spv)
  endif()
  add_custom_command(
    OUTPUT ${QUILL_DEMO_SPV}/${name}.spv
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILL_DEMO_SPV}
    COMMAND ${tool}
    DEPENDS ${source}
    COMMENT "Compiling the demo's shader ${shader}")
  list(APPEND QUILL_DEMO_SHADER_FILES ${QUILL_DEMO_SPV}/${name}.spv)
endforeach()
add_custom_command(
  OUTPUT ${QUILL_DEMO_GEN}/demo_shaders.h
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/spv_to_c.py ${QUILL_DEMO_GEN}/demo_shaders.h
          ${QUILL_DEMO_SHADER_FILES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/spv_to_c.py ${QUILL_DEMO_SHADER_FILES}
  COMMENT "Writing the demo's shaders as C arrays")
target_sources(demo_quillgame PRIVATE ${QUILL_DEMO_GEN}/demo_shaders.h)
