// Small file helpers the tests share: temporary folders and whole-file reads/writes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// A new folder under /tmp named after `prefix`; "" when it can't be made.
inline std::string test_temp_dir(const char *prefix) {
    std::string name = std::string("/tmp/") + prefix + "_XXXXXX";
    return mkdtemp(name.data()) ? name : "";
}

inline std::string test_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void test_write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}
