// The game-code library's tables as a test makes them up: one module's generated
// functions (guest entry addresses ascending, host functions, mid-function-entry
// flags), the other module's none, handed to the dispatcher. Header only: benchmarks
// use it too.
#ifndef QUILL_TEST_FAKE_TABLES_H
#define QUILL_TEST_FAKE_TABLES_H

#include "dispatch.h"
#include "gamelib.h"

#include <vector>

class FakeTables {
  public:
    std::vector<uint64_t> entries;
    std::vector<GuestFn> fns;
    std::vector<uint8_t> mid;

    FakeTables() = default;
    FakeTables(const FakeTables &) = delete;
    FakeTables &operator=(const FakeTables &) = delete;

    // Hands the entries to the dispatcher as module `module`'s (0 main, 1 sdk).
    void install(int module) {
        const int other = 1 - module;
        count_ = entries.size();
        e_[module] = entries.data(), f_[module] = fns.data(), c_[module] = &count_, m_[module] = mid.data();
        e_[other] = nullptr, f_[other] = nullptr, c_[other] = &zero_, m_[other] = nullptr;
        tables_ = {GAMELIB_TABLES_VERSION, GAMELIB_ID, 2, 0, e_, f_, c_, m_};
        dispatch_init_tables(&tables_);
    }

  private:
    uint64_t count_ = 0, zero_ = 0;
    const uint64_t *e_[2];
    const GuestFn *f_[2];
    const uint64_t *c_[2];
    const uint8_t *m_[2];
    GamelibTables tables_;
};

#endif
