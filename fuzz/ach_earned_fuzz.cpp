// The earned-achievements file's reader over any bytes: the bytes are the second game's
// file in a data root of its own; every row is read back and one award appended.
#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "input/game.h"
#include "paths.h"
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {
std::string s_root;
void remove_root() {
    std::error_code ignored;
    std::filesystem::remove_all(s_root, ignored);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string root = [] {
        char folder[] = "/tmp/ach_earned_fuzz.XXXXXX";
        if (!mkdtemp(folder)) abort();
        std::string made = folder;
        s_root = made;
        atexit(remove_root);
        setenv("VXRECOMP_DATA_ROOT", made.c_str(), 1);
        rt_paths_init();
        game_select("twd2");
        g_settings.achievements = true;
        return made;
    }();
    std::string path = root + "/achievements-twd2.txt";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    ach_earned_reset();
    for (int i = -1; i <= ach_count(1); i++) (void)ach_earned(1, i);
    (void)ach_file_error(1);
    ach_award(1, (int)(size % 84), "fuzz");
    unlink(path.c_str());
    return 0;
}
