// The bytes save_writer writes for one generation: every 4 KiB block names the
// generation and its own place, so that a mix of two saves never passes for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string save_writer_bytes(unsigned generation, size_t bytes) {
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; i++) s[i] = (char)(uint8_t)(generation * 37u + (unsigned)(i / 4096) * 11u + i % 7u);
    return s;
}
