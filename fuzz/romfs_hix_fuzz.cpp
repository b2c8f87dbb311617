// Any bytes as the game's main texture index ("TavikZorrel.hix") and, cut in two, as
// a second index beside it, merged with a mod's pictures named by hashes that the
// input holds and by one it lacks. Nothing may crash or hang (each input has a time
// limit), and every served byte must be readable.
#include "boot.h"
#include "bytes.h"
#include "hle/romfs_serve.h"

#include "fuzz_scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_scratch;
std::string g_romfs;
using fuzz_scratch::put;

std::string archive(uint32_t count, const std::string &body) {
    std::string a(12, '\0');
    wr_le32(a.data() + 4, count);
    wr_le32(a.data() + 8, (uint32_t)body.size());
    return a + body;
}

void set_up() {
    g_scratch = fuzz_scratch::make("quill_romfs_hix_fuzz");
    g_romfs = (g_scratch / "romfs").string();
    g_romfs_dir = g_romfs.c_str();
    put(g_romfs + "/LayoutData/layout.txt", "layout");
    put(g_romfs + "/data/texture_replace/TavikZorrel.har", archive(2, "PIC1PIC2"));
    put(g_romfs + "/data/texture_replace/Other.har", archive(1, "OTH1OTH2"));
    static char paths[1][1100], names[1][256];
    snprintf(paths[0], sizeof paths[0], "%s", (g_scratch / "mods/T/romfs").c_str());
    snprintf(names[0], sizeof names[0], "T");
    romfs_serve_test_mods(paths, names, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_scratch.empty()) set_up();
    alarm(10);
    std::string input(reinterpret_cast<const char *>(data), size);
    put(g_romfs + "/data/texture_replace/TavikZorrel.hix", input);
    put(g_romfs + "/data/texture_replace/Other.hix", input.substr(0, size / 2));
    fs::path pictures = g_scratch / "mods/T/romfs/data/ondemand_texture_replace/TavikZorrel";
    std::error_code ignored;
    fs::remove_all(pictures, ignored);
    put(pictures / "7.png", "seven");
    for (size_t at = 8; at + 8 <= size && at < 8 + 17 * 4; at += 17)
        put(pictures / (std::to_string(rd_le64(data + at)) + ".png"), "picture at " + std::to_string(at));

    ServiceObject *storage = romfs_storage_open();
    uint64_t served = romfs_served_size();
    std::vector<uint8_t> out(std::min<uint64_t>(served, 1 << 20));
    romfs_served_read(out.data(), out.size(), 0);
    romfs_serve_test_reset();
    free(const_cast<char *>(storage->name));
    free(storage);
    alarm(0);
    return 0;
}
