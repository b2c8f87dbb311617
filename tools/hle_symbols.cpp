// Prints the guest symbols that the program replaces with host code, one a line,
// sorted: the contents of runtime/hle/hle_symbols.txt, which the game-code build
// hands to the generator.
//   build/hle_symbols > runtime/hle/hle_symbols.txt
#include "dispatch.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

int main() {
    size_t count = 0;
    const HleImpl *rows = hle_impl_rows(&count);
    std::vector<std::string> symbols;
    for (size_t i = 0; i < count; i++)
        if (rows[i].symbol) symbols.emplace_back(rows[i].symbol);
    std::sort(symbols.begin(), symbols.end());
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    for (const std::string &s : symbols) printf("%s\n", s.c_str());
    return 0;
}
