# The graphics' dependencies: the Vulkan loader, shaderc for the built-in shaders
# (shaderc_combined: the split shaderc libraries link but crash when compiling), stb
# (the PNG writer, the signs' font rasteriser) and Dear ImGui's draw lists for the menus.
pkg_check_modules(QUILL_VK REQUIRED IMPORTED_TARGET vulkan shaderc_combined spirv stb imgui)
target_link_libraries(quill_vk PUBLIC PkgConfig::QUILL_VK)
