// A scratch folder for fuzz targets that serve files: made once under /tmp, removed
// when the target exits, with a writer that makes the folders on the way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_scratch {

inline std::filesystem::path &folder() {
    static std::filesystem::path path;
    return path;
}

inline void remove() {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
}

// Makes the folder from a mkdtemp template ("/tmp/name_XXXXXX") and returns it.
inline const std::filesystem::path &make(const char *name) {
    std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    folder() = tmpl;
    atexit(remove);
    return folder();
}

inline void put(const std::filesystem::path &path, const std::string &bytes) {
    std::filesystem::create_directories(path.parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

} // namespace fuzz_scratch
