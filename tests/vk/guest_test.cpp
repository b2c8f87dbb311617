// The game's Vulkan set-up calls, called as the game calls them (registers in, x0
// out) on the host device without a window: the count rule of every enumeration,
// the lookups, the one queue, command pools, the surface's answers and the trace.
#include "vk/device.h"
#include "vk/guest.h"

#include "dispatch.h"

#include "hle_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks that the set-up calls answer from fixed values and from the host's one device, whatever
// the guest passes: made-up handles, family 9 or queue index 3 change nothing. Results are read
// from x0 and through the pointers given in the registers. Most tests go through call_replaced,
// but the count test fills a GuestCpu itself because the registers differ from function to
// function. Where a log line is the answer, stderr is captured around just the calls that print
// it.
GuestCpu call(const char *symbol, std::initializer_list<uint64_t> args) { return call_replaced(symbol, args); }
uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

class GuestVk : public testing::Test {
  protected:
    // A fatal failure here keeps the body from running, so the tests can use g_vk freely.
    void SetUp() override { ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)"; }
};

// Arrays of 0 to 3 elements, and no array, for each enumeration: only min(count,
// total) elements are written, the count says how many, and a short array is
// VK_INCOMPLETE (the queue-family query returns nothing).
TEST_F(GuestVk, CountRuleOfEveryEnumeration) {
    struct Query {
        const char *name;
        // total is how many elements the call has to offer, so a change in the list of formats or
        // present modes must be made here too.
        uint32_t total, element; // element size in bytes
        int count_arg;           // the register of pCount; the array follows it
        // False for the queue-family query, which is a void function: x0 has no meaning after it.
        bool has_result;
    } queries[] = {
        {"vkGetPhysicalDeviceSurfaceFormatsKHR", 3, sizeof(VkSurfaceFormatKHR), 2, true},
        {"vkGetPhysicalDeviceSurfacePresentModesKHR", 2, sizeof(VkPresentModeKHR), 2, true},
        {"vkEnumeratePhysicalDevices", 1, sizeof(VkPhysicalDevice), 1, true},
        {"vkGetPhysicalDeviceQueueFamilyProperties", 1, sizeof(VkQueueFamilyProperties), 1, false},
    };
    for (const Query &q : queries)
        for (int given = -1; given <= 3; given++) { // -1: a null array
            // Room for one element more than any call offers, and 8 bytes beyond, all set to 0xEE,
            // so that writing too much lands inside the array and shows.
            std::vector<uint8_t> array(4 * q.element + 8, 0xEE);
            // With a null array the count's old value must be ignored. 7 is above every total, so
            // a count that was left alone would show.
            uint32_t count = given < 0 ? 7 : (uint32_t)given;
            GuestCpu cpu = {};
            cpu.x[q.count_arg] = ptr(&count);
            cpu.x[q.count_arg + 1] = given < 0 ? 0 : ptr(array.data());
            // The surface queries have the surface in x1, left at 0 here, and so their count in
            // x2. The others get 0x1234 as their handle, which must not be followed.
            cpu.x[0] = q.count_arg == 2 ? ptr(g_vk.phys) : 0x1234;
            hle_lookup_impl(q.name)(&cpu);
            // With 3 formats and room for 2, the count stays 2 and the result is VK_INCOMPLETE;
            // with room for 0 it is 0, and also VK_INCOMPLETE.
            uint32_t want = given < 0 ? q.total : std::min<uint32_t>((uint32_t)given, q.total);
            SCOPED_TRACE(std::string(q.name) + " given " + std::to_string(given));
            EXPECT_EQ(count, want);
            if (q.has_result) {
                EXPECT_EQ((int)cpu.x[0], given >= 0 && (uint32_t)given < q.total ? VK_INCOMPLETE : VK_SUCCESS);
            }
            size_t written = given < 0 ? 0 : want * q.element;
            // Everything past the elements due must still be 0xEE; with a null array that is the
            // whole of it, as its address was never passed.
            for (size_t b = written; b < array.size(); b++) ASSERT_EQ(array[b], 0xEE) << "byte " << b;
            if (written) {
                EXPECT_NE(array[0], 0xEE);
            }
        }
}

TEST_F(GuestVk, SurfaceAnswersAreFixed) {
    VkSurfaceFormatKHR formats[2];
    // Room for two of the three formats, hence VK_INCOMPLETE below with both elements filled.
    uint32_t count = 2;
    GuestCpu cpu = call("vkGetPhysicalDeviceSurfaceFormatsKHR", {0, VK_GUEST_SURFACE, ptr(&count), ptr(formats)});
    EXPECT_EQ((int)cpu.x[0], VK_INCOMPLETE);
    EXPECT_EQ(formats[0].format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(formats[1].format, VK_FORMAT_R8G8B8A8_SRGB);
    VkPresentModeKHR modes[4];
    // More room than there are modes: the count must come down to 2, and the last two elements are
    // not looked at.
    count = 4;
    call("vkGetPhysicalDeviceSurfacePresentModesKHR", {0, VK_GUEST_SURFACE, ptr(&count), ptr(modes)});
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(modes[0], VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(modes[1], VK_PRESENT_MODE_MAILBOX_KHR);
    VkSurfaceCapabilitiesKHR caps;
    call("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", {0, VK_GUEST_SURFACE, ptr(&caps)});
    EXPECT_EQ(caps.minImageCount, 2u);
    EXPECT_EQ(caps.maxImageCount, 4u);
    EXPECT_EQ(caps.currentExtent.width, 1920u);
    EXPECT_EQ(caps.maxImageExtent.height, 2160u);
    // Vulkan's bits, identity and inherit, with inherit as the current transform. The alpha modes
    // below are opaque and inherit, and the usages are transfer source and destination, sampled
    // and colour attachment.
    EXPECT_EQ(caps.supportedTransforms, 0x101u);
    EXPECT_EQ(caps.currentTransform, 0x100u);
    EXPECT_EQ(caps.supportedCompositeAlpha, 0x9u);
    EXPECT_EQ(caps.supportedUsageFlags, 0x17u);
    uint64_t surface = 0;
    cpu = call("vkCreateViSurfaceNN", {ptr(g_vk.instance), 0, 0, ptr(&surface)});
    EXPECT_EQ(surface, 0x5355524641434501ull);
    EXPECT_EQ(cpu.x[0], 0u);
    VkBool32 supported = VK_FALSE;
    // Family 9 is made up: presenting is supported whatever family is asked about.
    call("vkGetPhysicalDeviceSurfaceSupportKHR", {0, 9, surface, ptr(&supported)});
    EXPECT_EQ(supported, VK_TRUE);
}

TEST_F(GuestVk, LookupsGiveStubsOrZeroWithTheirLine) {
    // Both lookups print vkGetInstanceProcAddr in their line, so the same three lines are expected
    // for each.
    for (const char *lookup : {"vkGetInstanceProcAddr", "vkGetDeviceProcAddr"}) {
        testing::internal::CaptureStderr();
        GuestCpu known = call(lookup, {ptr(g_vk.instance), ptr("vkGetDeviceQueue")});
        GuestCpu again = call(lookup, {ptr(g_vk.instance), ptr("vkGetDeviceQueue")});
        GuestCpu unknown = call(lookup, {ptr(g_vk.instance), ptr("vkCmdDrawMeshTasksNV")});
        GuestCpu null_name = call(lookup, {ptr(g_vk.instance), 0});
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(known.x[0], 0u);
        // Asking twice must give the same stub, as a guest may compare or keep the address.
        EXPECT_EQ(again.x[0], known.x[0]);
        EXPECT_EQ(unknown.x[0], 0u);
        EXPECT_EQ(null_name.x[0], 0u);
        EXPECT_NE(log.find("[gvk] vkGetInstanceProcAddr vkGetDeviceQueue\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[gvk] vkGetInstanceProcAddr vkCmdDrawMeshTasksNV: not here\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[gvk] vkGetInstanceProcAddr (null): not here\n"), std::string::npos) << log;
    }
}

TEST_F(GuestVk, DeviceQueueAndPoolsAreTheHosts) {
    uint32_t version = 0;
    call("vkEnumerateInstanceVersion", {ptr(&version)});
    EXPECT_EQ(version, g_vk.api_version);
    VkQueue queue = VK_NULL_HANDLE;
    // Family 5 and index 3 are ignored, since there is just one queue to give.
    call("vkGetDeviceQueue", {ptr(g_vk.dev), 5, 3, ptr(&queue)});
    EXPECT_EQ(queue, g_vk.queue);

    VkPhysicalDeviceFeatures want = {};
    // robustBufferAccess is the first member of the structure, which is why the log calls it
    // feature 0.
    want.robustBufferAccess = VK_TRUE; // never enabled on the host device
    const char *ext = "VK_KHR_swapchain";
    // Its sType has the value 49, the number in the log line for a chained structure.
    VkPhysicalDeviceVulkan11Features chained = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &chained;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &ext;
    info.pEnabledFeatures = &want;
    VkDevice device = VK_NULL_HANDLE;
    testing::internal::CaptureStderr();
    GuestCpu cpu = call("vkCreateDevice", {ptr(g_vk.phys), ptr(&info), 0, ptr(&device)});
    std::string log = testing::internal::GetCapturedStderr();
    // No second device is made: the guest gets the host's own, and a feature that is missing is
    // logged but does not fail the call.
    EXPECT_EQ(device, g_vk.dev);
    EXPECT_EQ(cpu.x[0], 0u);
    EXPECT_NE(log.find("[gvk] device extension VK_KHR_swapchain\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[gvk] device: structure 49\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[gvk] device: feature 0 wanted, this GPU doesn't have it\n"), std::string::npos) << log;

    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.queueFamilyIndex = 9; // the host's family is used whatever the game names
    VkCommandPool pool = VK_NULL_HANDLE;
    cpu = call("vkCreateCommandPool", {ptr(g_vk.dev), ptr(&pi), 0, ptr(&pool)});
    ASSERT_EQ(cpu.x[0], 0u);
    ASSERT_NE(pool, VK_NULL_HANDLE);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    // Allocated with the host's own function, to show that the guest's pool is a real one on this
    // device.
    EXPECT_EQ(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb), VK_SUCCESS);
    call("vkDestroyCommandPool", {ptr(g_vk.dev), ptr(pool), 0x7777}); // the allocator is dropped
}

TEST_F(GuestVk, TraceLineAtLevelTwo) {
    setenv("VXRECOMP_VK_TRACE", "2", 1);
    // Stops here if the level is not the one just set, as no line would be printed then.
    ASSERT_EQ(vk_trace_level(), 2);
    VkQueue queue;
    testing::internal::CaptureStderr();
    call("vkGetDeviceQueue", {0x10, 5, 3, ptr(&queue)});
    std::string log = testing::internal::GetCapturedStderr();
    // Arguments are printed in hex without a prefix, so 0x10 appears as 10. The text stops before
    // the last one, an address that differs from run to run.
    EXPECT_NE(log.find("[gvk] vkGetDeviceQueue(10, 5, 3, "), std::string::npos) << log;
}

} // namespace
