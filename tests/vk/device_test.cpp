// The host device without a window: the GPU score, memory-type and present-mode
// choices over made-up tables, and on the real device the one-shot uploads, the
// pipeline cache file and the built-in shader compiler's fatal line.
#include "vk/device.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

VkPhysicalDeviceProperties gpu(VkPhysicalDeviceType type, uint32_t version) {
    VkPhysicalDeviceProperties p = {};
    p.deviceType = type;
    p.apiVersion = version;
    return p;
}

TEST(VkChoice, GpuScore) {
    struct Case {
        VkPhysicalDeviceType type;
        uint32_t version;
        bool named;
        int score;
    } cases[] = {
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_3, false, 33},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_MAKE_API_VERSION(0, 1, 4, 0), false, 33}, // newer counts as 1.3
        {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_API_VERSION_1_2, false, 22},
        {VK_PHYSICAL_DEVICE_TYPE_CPU, VK_API_VERSION_1_1, false, 11},
        {VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, VK_API_VERSION_1_3, false, 13},
        {VK_PHYSICAL_DEVICE_TYPE_CPU, VK_API_VERSION_1_1, true, 1000},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_0, false, -1},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_API_VERSION_1_0, true, -1}, // named, still too old
    };
    for (const Case &c : cases) {
        VkPhysicalDeviceProperties p = gpu(c.type, c.version);
        EXPECT_EQ(vk_gpu_score(&p, c.named), c.score) << c.type << " " << c.version << " " << c.named;
    }
}

TEST(VkChoice, MemoryType) {
    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    g_vk.mem_props = {};
    VkMemoryPropertyFlags types[] = {local, local | visible | coherent, visible | coherent,
                                     visible | coherent | cached};
    g_vk.mem_props.memoryTypeCount = 4;
    for (int i = 0; i < 4; i++) g_vk.mem_props.memoryTypes[i].propertyFlags = types[i];
    struct Case {
        uint32_t bits;
        VkMemoryPropertyFlags want, avoid;
        int32_t index;
    } cases[] = {
        {0xF, local, 0, 0},
        {0xF, visible | coherent, 0, 1},
        {0xF, visible | coherent, local, 2},          // the first without device-local
        {0xF, visible | coherent | cached, 0, 3},
        {0x3, visible | coherent, local, 1},          // only device-local ones allowed: the fallback
        {0x1, visible, 0, -1},
        {0x0, 0, 0, -1},
        {0xFFFFFFFF, 0, local | visible, 0}, // every type has some of `avoid`: the first is the fallback
    };
    for (const Case &c : cases)
        EXPECT_EQ(vk_mem_type(c.bits, c.want, c.avoid), c.index) << std::hex << c.bits << " " << c.want << " " << c.avoid;

    // One type, as lavapipe has.
    g_vk.mem_props.memoryTypeCount = 1;
    g_vk.mem_props.memoryTypes[0].propertyFlags = local | visible | coherent | cached;
    EXPECT_EQ(vk_mem_type(1, visible | coherent, local), 0);
    EXPECT_EQ(vk_mem_type(2, visible, 0), -1);
    g_vk.mem_props = {};
}

TEST(VkChoice, PresentModeFromOverrideAndSetting) {
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
                                    VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
    const VkPresentModeKHR no_immediate[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
    struct Case {
        const char *env;
        int vsync;
        const VkPresentModeKHR *offered;
        uint32_t count;
        const char *mode;
    } cases[] = {
        {"mailbox", 1, all, 4, "mailbox"},
        {"immediate", 0, all, 4, "immediate"},
        {"fifo_relaxed", 0, all, 4, "fifo"}, // any other value gives FIFO
        {"", 3, all, 4, "fifo"},
        {"mailbox", 1, fifo_only, 1, "fifo"},
        {"immediate", 1, no_immediate, 2, "fifo"}, // no second choice with the override
        {nullptr, 0, all, 4, "mailbox"},
        {nullptr, 1, all, 4, "fifo"},
        {nullptr, 2, all, 4, "fifo relaxed"},
        {nullptr, 3, all, 4, "immediate"},
        {nullptr, 0, fifo_only, 1, "fifo"},
        {nullptr, 2, fifo_only, 1, "fifo"},
        {nullptr, 3, no_immediate, 2, "mailbox"}, // immediate's second choice
        {nullptr, 3, fifo_only, 1, "fifo"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(vk_present_mode_name(vk_present_mode_pick(c.env, c.vsync, c.offered, c.count)), c.mode)
            << (c.env ? c.env : "(unset)") << " vsync " << c.vsync << " offered " << c.count;
}

TEST(VkChoice, DriverVersionByVendor) {
    struct Case {
        uint32_t vendor, version;
        const char *text;
    } cases[] = {
        {0x10de, (535u << 22) | (98u << 14), "535.98"},
        {0x10de, (470u << 22) | (5u << 14) | 0x3fff, "470.05"},
        {0x8086, (101u << 14) | 4502u, "101.4502"},
        {0x1002, VK_MAKE_API_VERSION(0, 2, 0, 279), "2.0.279"},
        {0x10005, VK_MAKE_API_VERSION(0, 0, 0, 1), "0.0.1"},
    };
    for (const Case &c : cases) {
        char text[48];
        EXPECT_STREQ(vk_driver_version_text(c.vendor, c.version, text, sizeof text), c.text) << std::hex << c.vendor;
    }
}

// Each case runs in its own process, in a folder of its own (the cache file is relative).
class VkDevice : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { (void)chdir("/"); }
    void up() { ASSERT_TRUE(vk_headless_init()) << "no Vulkan device (mesa-vulkan-drivers)"; }
    TempDir dir;
};

size_t cache_size() {
    size_t size = 0;
    vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr);
    return size;
}

TEST_F(VkDevice, OneShotWorkFillsAHostBuffer) {
    up();
    HostBuffer b;
    vk_host_buffer(&b, 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ASSERT_NE(b.ptr, nullptr);
    memset(b.ptr, 0, 256);
    VkCommandBuffer cb = vk_once_begin();
    vkCmdFillBuffer(cb, b.buf, 64, 128, 0xA5A5A5A5u);
    vk_once_end(cb);
    const uint8_t *p = static_cast<const uint8_t *>(b.ptr);
    for (int i = 0; i < 256; i++) ASSERT_EQ(p[i], i >= 64 && i < 192 ? 0xA5 : 0) << i;
    // A second batch after the first: the pool and fence are reused.
    cb = vk_once_begin();
    vkCmdFillBuffer(cb, b.buf, 0, 4, 0x01020304u);
    vk_once_end(cb);
    EXPECT_EQ(p[0], 0x04);
    vk_host_buffer_free(&b);
    EXPECT_EQ(b.buf, VK_NULL_HANDLE);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_NE(vk_linear_sampler(), VK_NULL_HANDLE);
    EXPECT_EQ(vk_linear_sampler(), vk_linear_sampler());
}

// lavapipe's cache data is its header alone, so the sizes come from made-up data.
TEST_F(VkDevice, CacheIsWrittenOnlyWhenItsSizeChanged) {
    up();
    struct stat st;
    testing::internal::CaptureStderr();
    vk_pipeline_cache_save(); // the driver's data has the size loaded at start
    EXPECT_FALSE(vk_pipeline_cache_store("", 0));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(stat("cache/vk_pipelines.bin", &st), 0) << log;
    EXPECT_EQ(log.find("pipeline cache saved"), std::string::npos) << log;

    const std::string first(3 * 1048576 / 2, 'a'), same_size(first.size(), 'b'), larger(first.size() + 1, 'c');
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vk_pipeline_cache_store(first.data(), first.size()));
    EXPECT_FALSE(vk_pipeline_cache_store(same_size.data(), same_size.size()));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("cache/vk_pipelines.bin"), first);
    EXPECT_EQ(count_of(log, "[vk] pipeline cache saved: 1.5 MB (was 0.0)\n"), 1) << log;
    EXPECT_NE(stat("cache/vk_pipelines.bin.tmp", &st), 0);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(vk_pipeline_cache_store(larger.data(), larger.size()));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("cache/vk_pipelines.bin"), larger);
    EXPECT_NE(log.find("(was 1.5)"), std::string::npos) << log;
}

// The driver's own cache data loads as it is; a truncated copy, or bytes that are no
// cache at all, give an empty cache.
TEST_F(VkDevice, TruncatedCacheFileGivesAnEmptyCache) {
    up();
    std::vector<char> data(cache_size());
    size_t size = data.size();
    ASSERT_EQ(vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, data.data()), VK_SUCCESS);
    const std::string whole(data.data(), size);
    VkPipelineCache kept = g_vk.pcache;
    for (const std::string &file : {whole, whole.substr(0, whole.size() / 2), whole.substr(0, 1),
                                    std::string(4096, '\xff')}) {
        write_file("cache/vk_pipelines.bin", file);
        vk_pipeline_cache_init();
        ASSERT_NE(g_vk.pcache, VK_NULL_HANDLE);
        EXPECT_EQ(cache_size(), whole.size()) << file.size() << " bytes";
        vkDestroyPipelineCache(g_vk.dev, g_vk.pcache, nullptr);
    }
    g_vk.pcache = kept;
}

// The one check: a lost device asks for the driver's fault report first (lavapipe
// has none, so nothing is logged for it) and the call's text, code and place follow.
TEST_F(VkDevice, FailedCallIsFatalWithItsText) {
    up();
    EXPECT_DEATH(VK_CHECK(VK_ERROR_DEVICE_LOST), "FATAL: VK_ERROR_DEVICE_LOST failed: -4 \\(.*device_test.cpp:[0-9]+\\)");
    VkResult sr = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    EXPECT_DEATH(VK_CHECK(sr), "FATAL: sr failed: -2 ");
    testing::internal::CaptureStderr();
    vk_device_fault_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(VkDevice, BadBuiltInShaderIsFatal) {
    up();
    EXPECT_DEATH(vk_glsl("#version 450\nvoid main() { gl_Position = nothing; }\n", 0, "broken.vert"),
                 "FATAL: built-in shader broken.vert: .*nothing");
}

} // namespace
