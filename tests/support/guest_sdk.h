// A made-up sdk module for code that looks SDK functions up by name: a symbol table
// in the sdk module's image naming host functions, which dispatch runs as if they were
// the module's generated code. Header only: benchmarks use it too.
#ifndef QUILL_TEST_GUEST_SDK_H
#define QUILL_TEST_GUEST_SDK_H

#include "bytes.h"
#include "fake_tables.h"
#include "layout.h"
#include "loader.h"
#include "plat.h"

#include <cstring>
#include <utility>
#include <vector>

struct GuestSdkFn {
    const char *symbol;
    GuestFn fn;
};

class GuestSdk {
  public:
    static constexpr uint64_t kCode = 0x1000, kStride = 0x100, kSymtab = 0x8000, kStrtab = 0xA000;
    static constexpr uint64_t kImage = 0x10000;

    // The functions get entries kCode + i * kStride of the sdk module, in this order.
    explicit GuestSdk(std::vector<GuestSdkFn> fns) : fns_(std::move(fns)) {
        static bool reserved = plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI);
        (void)reserved;
        const uint64_t base = GUEST_SDK_BASE;
        plat_commit(base, kImage);
        memset(reinterpret_cast<void *>(base), 0, kImage);
        uint8_t *symtab = reinterpret_cast<uint8_t *>(base + kSymtab);
        char *strtab = reinterpret_cast<char *>(base + kStrtab);
        uint64_t name_at = 1;
        for (size_t i = 0; i < fns_.size(); i++) {
            uint8_t *sym = symtab + 24 * (i + 1); // symbol 0 is the null symbol
            size_t length = strlen(fns_[i].symbol);
            memcpy(strtab + name_at, fns_[i].symbol, length + 1);
            wr_le32(sym, (uint32_t)name_at);
            sym[4] = 0x12; // global function
            wr_le16(sym + 6, 1);
            wr_le64(sym + 8, kCode + i * kStride);
            name_at += length + 1;
            tables_.entries.push_back(base + kCode + i * kStride);
            tables_.fns.push_back(fns_[i].fn);
            tables_.mid.push_back(0);
        }
        g_modules[0] = {};
        g_modules[0].name = "main", g_modules[0].base = GUEST_MAIN_BASE;
        g_modules[1] = {};
        g_modules[1].name = "sdk", g_modules[1].base = base, g_modules[1].image_size = kImage;
        g_modules[1].text_offset = 0, g_modules[1].text_size = kSymtab;
        g_modules[1].symtab = base + kSymtab, g_modules[1].strtab = base + kStrtab;
        g_modules[1].nsyms = fns_.size() + 1;
        g_nmodules = 2;
        tables_.install(1);
    }
    GuestSdk(const GuestSdk &) = delete;
    GuestSdk &operator=(const GuestSdk &) = delete;

    // The guest address of the i-th function.
    uint64_t address(size_t i) const { return tables_.entries[i]; }

  private:
    std::vector<GuestSdkFn> fns_;
    FakeTables tables_;
};

#endif
