# The graphics' dependencies: the Vulkan loader, shaderc for the built-in shaders
# (shaderc_combined: the split shaderc libraries link but crash when compiling), stb
# (the PNG writer, the signs' font rasteriser), Dear ImGui's draw lists for the menus and
# xxHash for the texture packs' names.
pkg_check_modules(QUILL_VK REQUIRED IMPORTED_TARGET vulkan shaderc_combined spirv stb imgui libxxhash)
target_link_libraries(quill_vk PUBLIC PkgConfig::QUILL_VK)
