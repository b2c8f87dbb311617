// runtime/hle/hle_symbols.txt, which the game-code build hands to the generator, must
// list exactly the program's host replacements.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

TEST(HleSymbols, FileMatchesTheProgramsRows) {
    FILE *p = popen(QUILL_BINARY_DIR "/hle_symbols", "r");
    ASSERT_NE(p, nullptr);
    std::string rows;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) rows.append(buffer, n);
    ASSERT_EQ(pclose(p), 0);
    std::ifstream f(QUILL_SOURCE_DIR "/runtime/hle/hle_symbols.txt", std::ios::binary);
    std::stringstream file;
    file << f.rdbuf();
    EXPECT_EQ(file.str(), rows) << "regenerate it: build/hle_symbols > runtime/hle/hle_symbols.txt";
}
