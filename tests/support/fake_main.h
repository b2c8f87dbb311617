// A main module of generated functions made up by a test: entries at chosen guest
// addresses (ascending), each with its host function and mid-function-entry flag,
// handed to the dispatcher as the game-code library's tables.
#pragma once

#include "fake_tables.h"
#include "layout.h"
#include "loader.h"

#include <initializer_list>

struct FakeEntry {
    uint64_t address;
    GuestFn fn;
    bool mid = false;
};

class FakeMain {
  public:
    FakeMain(std::initializer_list<FakeEntry> entries) {
        for (const FakeEntry &e : entries) {
            tables_.entries.push_back(e.address);
            tables_.fns.push_back(e.fn);
            tables_.mid.push_back(e.mid ? 1 : 0);
        }
        g_modules[0] = {};
        g_modules[0].name = "main", g_modules[0].base = GUEST_MAIN_BASE;
        g_modules[0].text_offset = 0, g_modules[0].text_size = 0x1000000;
        g_nmodules = 1;
        tables_.install(0);
    }
    FakeMain(const FakeMain &) = delete;
    FakeMain &operator=(const FakeMain &) = delete;

  private:
    FakeTables tables_;
};
