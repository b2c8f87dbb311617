// A main module of generated functions made up by a test: entries at chosen guest
// addresses (ascending), each with its host function and mid-function-entry flag,
// handed to the dispatcher as the game-code library's tables.
#pragma once

#include "dispatch.h"
#include "gamelib.h"
#include "layout.h"
#include "loader.h"

#include <initializer_list>
#include <vector>

struct FakeEntry {
    uint64_t address;
    GuestFn fn;
    bool mid = false;
};

class FakeMain {
  public:
    FakeMain(std::initializer_list<FakeEntry> entries) {
        for (const FakeEntry &e : entries) {
            entries_.push_back(e.address);
            fns_.push_back(e.fn);
            mid_.push_back(e.mid ? 1 : 0);
        }
        count_ = entries_.size();
        g_modules[0] = {};
        g_modules[0].name = "main", g_modules[0].base = GUEST_MAIN_BASE;
        g_modules[0].text_offset = 0, g_modules[0].text_size = 0x1000000;
        g_nmodules = 1;
        e_[0] = entries_.data(), f_[0] = fns_.data(), c_[0] = &count_, m_[0] = mid_.data();
        e_[1] = nullptr, f_[1] = nullptr, c_[1] = &zero_, m_[1] = nullptr;
        tables_ = {GAMELIB_TABLES_VERSION, GAMELIB_ID, 2, 0, e_, f_, c_, m_};
        dispatch_init_tables(&tables_);
    }
    FakeMain(const FakeMain &) = delete;
    FakeMain &operator=(const FakeMain &) = delete;

  private:
    std::vector<uint64_t> entries_;
    std::vector<GuestFn> fns_;
    std::vector<uint8_t> mid_;
    uint64_t count_ = 0, zero_ = 0;
    const uint64_t *e_[2];
    const GuestFn *f_[2];
    const uint64_t *c_[2];
    const uint8_t *m_[2];
    GamelibTables tables_;
};
