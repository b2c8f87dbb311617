// Any bytes as the game's ".bin" romfs image, served with a mod over it that replaces,
// adds and merges files: the header, the entry tables and every link in them are the
// image's word only. Nothing may crash, hang (each input has a time limit) or read a
// file outside the mod's romfs folder.
#include "boot.h"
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

void set_up() {
    g_scratch = fuzz_scratch::make("quill_romfs_bin_fuzz");
    g_romfs = (g_scratch / "romfs").string();
    g_romfs_dir = g_romfs.c_str();
    fs::path mod = g_scratch / "mods/M/romfs";
    put(mod / "data/b.txt", "mod b");
    put(mod / "readme", "mod readme");
    put(mod / "new_at_root.txt", "added");
    put(mod / "data/sub/new.txt", "added deeper");
    put(mod / "data/ondemand_texture_replace/TavikZorrel/200.png", "a picture");
    put(mod / "data/ondemand_texture_replace/TavikZorrel/4242.png", "a picture the game lacks");
    put(g_scratch / "mods/M/secret", "outside the mod's romfs");
    static char paths[1][1100], names[1][256];
    snprintf(paths[0], sizeof paths[0], "%s", mod.c_str());
    snprintf(names[0], sizeof names[0], "M");
    romfs_serve_test_mods(paths, names, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_scratch.empty()) set_up();
    alarm(10); // a loop in the image's links shows as a hang, not as a slow input
    put(g_romfs + ".bin", std::string(reinterpret_cast<const char *>(data), size));
    ServiceObject *storage = romfs_storage_open();
    uint64_t served = romfs_served_size();
    std::vector<uint8_t> out(std::min<uint64_t>(served, 1 << 18) + 64);
    romfs_served_read(out.data(), out.size(), 0);
    if (served > 64) romfs_served_read(out.data(), 64, served - 32);
    for (uint64_t at = 0; at < served && at < (1 << 18); at += 97)
        (void)romfs_file_at(at);
    romfs_serve_test_reset();
    free(const_cast<char *>(storage->name));
    free(storage);
    alarm(0);
    return 0;
}
