# The graphics' dependencies: the Vulkan loader, shaderc for the built-in shaders
# (shaderc_combined: the split shaderc libraries link but crash when compiling) and
# stb's PNG writer.
pkg_check_modules(QUILL_VK REQUIRED IMPORTED_TARGET vulkan shaderc_combined spirv stb)
target_link_libraries(quill_vk PUBLIC PkgConfig::QUILL_VK)
