// Any bytes as an archive unpacked into a scratch folder, which is emptied after each
// input and removed at exit: nothing may crash, and nothing may land outside it.
#include "zip.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path g_scratch;

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(g_scratch, ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_scratch.empty()) {
        char tmpl[] = "/tmp/quill_zip_fuzz_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        g_scratch = tmpl;
        atexit(remove_scratch);
    }
    fs::path archive = g_scratch / "in.zip", out = g_scratch / "out";
    FILE *f = fopen(archive.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);

    uint32_t files = 0;
    char error[300];
    zip_extract(archive.c_str(), out.c_str(), &files, error, sizeof error);

    // Only the archive and the unpacked folder may be in the scratch folder.
    for (const auto &entry : fs::directory_iterator(g_scratch)) {
        if (entry.path() != archive && entry.path() != out) abort();
    }
    std::error_code ignored;
    fs::remove_all(out, ignored);
    return 0;
}
