// The module loader over the demo title's modules (see tools/mkdemo.py for what
// each relocation writes where), damaged copies of them, and the LZ4 decoder.
#include "boot.h"
#include "dispatch.h"
#include "input/game.h"
#include "layout.h"
#include "loader.h"
#include "plat.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Expected addresses below are written as one of these bases plus an offset within the module. The
// log lines checked further down show M as 0x7640000000 and S as 0x7006000000.
constexpr uint64_t M = GUEST_MAIN_BASE, S = GUEST_SDK_BASE;
const std::string kExefs = QUILL_BINARY_DIR "/demo/exefs";
const std::string kDamaged = QUILL_BINARY_DIR "/demo/damaged";

// Adds to x0 instead of setting it, so the result proves both that this function ran and that the
// guest's argument reached it: 1 comes back as 0x4243.
void host_replaced(GuestCpu *cpu) { cpu->x[0] += 0x4242; }
HLE_IMPL("demo_host_replaced_fn", host_replaced);

// A file that cannot be opened yields an empty vector, not an error, so tests that index into the
// bytes assert a minimum size first.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Does nothing once the window is there, so any test can call it in any order. ASSERT_TRUE returns
// only from this function, which is also why it has to return void.
void reserve_window() {
    if (!g_plat_guest_hi) {
        ASSERT_TRUE(plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI));
    }
}

// Loads the demo once per process and keeps what the loader logged.
const std::string &load_demo() {
    // The static's initialiser runs on the first call only. Later tests share the loaded modules
    // and this log, so each test may run alone or in any order as long as it calls load_demo
    // first. The window is reserved before the capture starts, which leaves only the loader's own
    // output in the log.
    static std::string log = [] {
        reserve_window();
        testing::internal::CaptureStderr();
        loader_load(kExefs.c_str());
        return testing::internal::GetCapturedStderr();
    }();
    return log;
}

// Reads the index-th 8-byte word at a symbol, using the guest address directly as a host pointer.
// An unknown symbol fails the test here: the 0 returned for it would otherwise pass wherever 0 is
// the expected word. memcpy keeps the read valid at an unaligned address.
uint64_t word(const char *symbol, int index = 0) {
    uint64_t at = loader_find_symbol(symbol);
    EXPECT_NE(at, 0u) << symbol;
    if (!at) return 0;
    uint64_t v;
    memcpy(&v, reinterpret_cast<const void *>(at + 8ull * index), 8);
    return v;
}

// The range is half open: GUEST_STUB_END itself is not a stub.
bool is_stub(uint64_t address) { return address >= GUEST_STUB_BASE && address < GUEST_STUB_END; }

TEST(LoaderDemo, ModulesLoadIntoTheirSlots) {
    const std::string &log = load_demo();
    // Must stop the test on failure, since both table entries are used right after.
    ASSERT_EQ(g_nmodules, 2);
    const GuestModule &main = g_modules[0], &sdk = g_modules[1];
    EXPECT_STREQ(main.name, "main");
    EXPECT_STREQ(sdk.name, "sdk");
    EXPECT_EQ(main.base, M);
    EXPECT_EQ(sdk.base, S);
    for (const GuestModule *m : {&main, &sdk}) {
        EXPECT_EQ(m->image_size % 0x4000, 0u);
        // The end of data and bss is rounded up to the next multiple of 0x4000. With a
        // data_bss_size of 0x1234, for example, 0x8000 + 0x1234 = 0x9234 would give an image of
        // 0xC000 bytes.
        EXPECT_EQ(m->image_size, (m->data_offset + m->data_bss_size + 0x3FFF) & ~0x3FFFull);
        EXPECT_EQ(m->text_offset, 0u);
        EXPECT_EQ(m->text_size, 0x4000u);
        EXPECT_EQ(m->ro_offset, 0x4000u);
        EXPECT_EQ(m->data_offset, 0x8000u);
        EXPECT_GT(m->nsyms, 10u);
        EXPECT_TRUE(plat_is_committed(m->base, m->image_size));
    }
    // The init rule's two sides: main has an init array alone, sdk both.
    EXPECT_EQ(main.init, 0u);
    EXPECT_EQ(main.init_array, loader_find_symbol("demo_main_init_array"));
    // Three 8-byte entries, the middle one 0, as the relocation test reads them back. sdk's 8
    // bytes below are a single entry.
    EXPECT_EQ(main.init_array_size, 24u);
    EXPECT_EQ(sdk.init, loader_find_symbol("demo_sdk_dt_init"));
    EXPECT_EQ(sdk.init_array, loader_find_symbol("demo_sdk_init_array"));
    EXPECT_EQ(sdk.init_array_size, 8u);
    EXPECT_EQ(sdk.fini, 0u);
    EXPECT_EQ(sdk.fini_array_size, 0u);
    // Text bytes are recognisable: NOP, RET at each function.
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(M + 0x1100), 0xD503201Fu);
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(M + 0x1104), 0xD65F03C0u);
    // The last word of the 0x4000-byte text segment, so the segment was written to its very end.
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(M + 0x3FFC), 0xD43BD5A0u);
    // bss is zero up to the image's end.
    uint64_t bss = loader_find_symbol("demo_main_bss");
    // Address 0 means the symbol was not found, and the loop below would then start reading at
    // address 0.
    ASSERT_NE(bss, 0u);
    for (uint64_t at = bss; at < M + main.image_size; at += 8) ASSERT_EQ(*reinterpret_cast<uint64_t *>(at), 0u);
    // sdk's data is stored uncompressed with a stored-size field of 0xDEAD: copied whole.
    EXPECT_EQ(word("demo_sdk_counter"), 0x0123456789ABCDEFull);

    char line[128];
    // The names are padded to five characters, hence two spaces after "main" and three after
    // "sdk". The bases are written out in hex without a prefix, while sizes and symbol counts come
    // from the module table.
    snprintf(line, sizeof line, "loaded main  at 7640000000 size %llx syms %llu\n",
             (unsigned long long)main.image_size, (unsigned long long)main.nsyms);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    snprintf(line, sizeof line, "loaded sdk   at 7006000000 size %llx syms %llu\n",
             (unsigned long long)sdk.image_size, (unsigned long long)sdk.nsyms);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The replaced and the unimplemented function, the graphics start, the sdk step and the
    // four controller functions.
    EXPECT_NE(log.find("relocated main  (27 imports bound to host stubs)\n"), std::string::npos) << log;
    // sdk does import functions, but main provides them (demo_sdk_import_main and
    // demo_sdk_jmprel_main hold addresses in main), so they do not count as host stubs.
    EXPECT_NE(log.find("relocated sdk   (0 imports bound to host stubs)\n"), std::string::npos) << log;
}

// Reads the relocated words back from memory. A relative relocation adds the module's base to what
// the file holds, so a word that comes back as a bare offset was not touched. main also binds to
// sdk (demo_rela_globdat_sdk), although sdk is the later module, so main's symbols can be resolved
// only once both modules are known.
TEST(LoaderDemo, EveryRelocationKindLands) {
    load_demo();
    // In RELR an address entry relocates one word and moves the position to the next. A following
    // bitmap uses bit 0 as its marker, and bit i stands for the i-th word from that position. For
    // demo_relr_words the address entry covers word 0, bits 1 and 3 cover words 1 and 3, and the
    // clear bit 2 leaves word 2 as 0x5151515151515151. In demo_relr_far, bit 63 reaches word 63,
    // so the next bitmap begins at word 64.
    struct Case {
        const char *symbol;
        int index;
        uint64_t expected;
    } cases[] = {
        // RELR: an address entry, bitmap bits 1 and 3, and a word the bitmap skips.
        {"demo_relr_words", 0, M + 0x1100},
        {"demo_relr_words", 1, M + 0x1400},
        {"demo_relr_words", 2, 0x5151515151515151},
        {"demo_relr_words", 3, M + 0x1500},
        {"demo_main_init_array", 0, M + 0x1200},
        {"demo_main_init_array", 1, 0},
        {"demo_main_init_array", 2, M + 0x1300},
        // RELR: bit 63 of a bitmap is the 63rd word after the position; the next
        // bitmap starts 63 words on.
        {"demo_relr_far", 0, M + 0x10000},
        {"demo_relr_far", 1, M + 0x10001},
        {"demo_relr_far", 2, 0x10002},
        {"demo_relr_far", 62, 0x10000 + 62},
        {"demo_relr_far", 63, M + 0x10000 + 63},
        {"demo_relr_far", 64, M + 0x10000 + 64},
        {"demo_sdk_relr_word", 0, S + 0x1200},
        // RELA and JMPREL.
        {"demo_rela_relative", 0, M + 0x1500},
        {"demo_rela_abs64_local", 0, M + 0x1108},
        {"demo_rela_globdat_sdk", 0, S + 0x1200},
        {"demo_rela_abs64_sdk_data", 0, S + 0x8008 + 4},
        {"demo_rela_weak_missing", 0, 0}, // weak and nowhere: 0 without its addend
        {"demo_sdk_init_array", 0, S + 0x1100},
        {"demo_sdk_import_main", 0, M + 0x1100},  // bound to the module loaded before
        {"demo_sdk_jmprel_main", 0, M + 0x1500},
    };
    for (const Case &c : cases) EXPECT_EQ(word(c.symbol, c.index), c.expected) << c.symbol << "[" << c.index << "]";
    // Lookups return absolute addresses, with the module's base already added. The counter's
    // address also explains demo_rela_abs64_sdk_data above: the symbol's address plus an addend of
    // 4.
    EXPECT_EQ(loader_find_symbol("demo_sdk_exported_fn"), S + 0x1200);
    EXPECT_EQ(loader_find_symbol("demo_sdk_counter"), S + 0x8008);
}

TEST(LoaderDemo, ImportsReachHostStubs) {
    load_demo();
    // These words are the import slots, so what they hold is the address a guest call would jump
    // to. Each of the two imports must get its own stub.
    uint64_t host = word("demo_jmprel_host"), unimplemented = word("demo_jmprel_unimpl");
    EXPECT_TRUE(is_stub(host));
    EXPECT_TRUE(is_stub(unimplemented));
    EXPECT_NE(host, unimplemented);
    EXPECT_EQ(host % 16, 0u);
    // The host replacement is what a call through the import reaches.
    GuestCpu cpu = {};
    cpu.x[0] = 1;
    guest_call(&cpu, host);
    EXPECT_EQ(cpu.x[0], 0x4243u);
    // An import nothing provides answers 0 and logs its first three calls only.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) {
        // Set again before each call because the stub leaves 0 in x0; otherwise the later log
        // lines would show x0=0 and not match the text counted below. The count of 3 also needs
        // this import not to have been called earlier in the process.
        cpu.x[0] = 7;
        guest_call(&cpu, unimplemented);
        EXPECT_EQ(cpu.x[0], 0u);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[hle] UNIMPLEMENTED demo_unimplemented_fn (x0=7 "), 3) << err;
}

TEST(LoaderDemo, SymbolLookups) {
    load_demo();
    EXPECT_EQ(loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_S2_"), M + 0x1000);
    EXPECT_EQ(loader_find_symbol("nnMain"), M + 0x1100);
    EXPECT_EQ(loader_find_symbol("demo_sdk_dt_init"), S + 0x1000);
    // Both modules define this symbol. The address shows that main's copy wins, and the bytes
    // compared next confirm it.
    EXPECT_EQ(loader_find_symbol("demo_dup_symbol"), loader_find_symbol("demo_relr_words") + 0x740); // main first
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(loader_find_symbol("demo_dup_symbol")), "MAINDUP!", 8), 0);
    EXPECT_EQ(loader_find_symbol("demo_host_replaced_fn"), 0u); // only ever imported
    // A prefix of an existing name is no match; the whole name has to be equal.
    EXPECT_EQ(loader_find_symbol("nnMai"), 0u);
    EXPECT_EQ(loader_find_symbol(""), 0u);

    // An address belongs to the closest function at or below it, however far away: M + 0x8000 is
    // 0x6500 bytes past the last function at 0x1B00 and still gets its name. With no function
    // below it, or outside both modules, the name is null and the offset is the address itself.
    // The last case is one byte past main's image.
    struct Case {
        uint64_t address;
        const char *name;
        uint64_t offset;
    } cases[] = {
        {M + 0x1100, "nnMain", 0}, // nnMain_alias shares the value, later in the table
        {M + 0x1234, "demo_main_init_array_0", 0x34},
        {M + 0x10FF, "_ZN2nn4init5StartEmmPFvvES2_S2_", 0xFF},
        {M + 0x8000, "demo_reader_size", 0x8000 - 0x1B00}, // data symbols are not functions
        {S + 0x1250, "demo_sdk_exported_fn", 0x50},
        {M + 0x10, nullptr, M + 0x10},           // below the first function
        {0x7100000000ull, nullptr, 0x7100000000ull}, // between the modules
        {M + g_modules[0].image_size, nullptr, M + g_modules[0].image_size},
    };
    for (const Case &c : cases) {
        // A value no case expects, so a lookup that leaves the offset unwritten fails.
        uint64_t offset = 12345;
        const char *name = loader_symbol_at(c.address, &offset);
        if (c.name)
            EXPECT_STREQ(name, c.name) << std::hex << c.address;
        else
            EXPECT_EQ(name, nullptr) << std::hex << c.address;
        EXPECT_EQ(offset, c.offset) << std::hex << c.address;
    }
    // The offset pointer may be null when only the name is wanted.
    EXPECT_STREQ(loader_symbol_at(M + 0x1504, nullptr), "demo_indirect_target");
}

TEST(LoaderDemo, TitleFilesPassTheProgramsChecks) {
    // The start screen's version check reads bytes 64..71 of main.
    std::vector<uint8_t> main = read_file(kExefs + "/main");
    ASSERT_GE(main.size(), 72u);
    char hex[17];
    // Each pass writes two digits and a terminator that the next pass overwrites. The last
    // terminator lands at index 16, which is why the buffer has 17 bytes.
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", main[64 + i]);
    // The selection has to come first: game_info below describes the selected title.
    ASSERT_TRUE(game_select("twd2"));
    EXPECT_STREQ(hex, game_info()->build_id_prefix);

    NpdmInfo npdm = npdm_read((kExefs + "/main.npdm").c_str());
    EXPECT_EQ(npdm.priority, 49);
    EXPECT_EQ(npdm.stack_size, 0x40000u);
    EXPECT_EQ(npdm.system_resource_size, 0x800000u);
}

// ---- Damaged modules ---------------------------------------------------------------

std::string validate(const std::vector<uint8_t> &bytes, int index = 0) {
    char reason[256];
    // A null result means the module is good and becomes an empty string here. The index chooses
    // the slot the module is checked against, 0 for main and 1 for sdk. The path stays "x/main"
    // for both, so the expected messages can be fixed text.
    const char *r = loader_validate(bytes.data(), bytes.size(), index, "x/main", reason, sizeof reason);
    return r ? r : "";
}

// No bounds check: callers make sure the file has its full 0x100-byte header. memcpy writes the
// host's byte order, which has to be the file's little-endian one.
void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }

TEST(LoaderValidate, GoodModulesPassInTheirSlots) {
    EXPECT_EQ(validate(read_file(kExefs + "/main"), 0), "");
    EXPECT_EQ(validate(read_file(kExefs + "/sdk"), 1), "");
}

TEST(LoaderValidate, DamagedModulesNameTheirReason) {
    struct Case {
        const char *file;
        const char *reason; // the whole text, or its start when it ends in "..."
    } cases[] = {
        {"truncated_header", "cannot load x/main: the header is cut short (80 of 256 bytes)"},
        {"segment_outside_file", "cannot load x/main: segment 1 ("},
        {"lz4_short", "lz4 x/main seg 0: 16383 != 16384"},
        {"lz4_back", "lz4 x/main seg 0: 1 != 16384"},
        {"reloc_outside", "cannot load x/main: RELA entry 5 writes at 0x"},
        {"reloc_into_symtab", "cannot load x/main: RELA entry 5 writes at 0x"},
        {"symbol_index", "cannot load x/main: RELA entry 5 names symbol 1000, beyond the "},
        {"reloc_type", "main: reloc type 5"},
    };
    for (const Case &c : cases) {
        std::string reason = validate(read_file(kDamaged + "/" + c.file));
        // rfind from position 0 can match only at the very start, so each reason is compared as a
        // prefix and whatever follows, such as an address or a size, is left open.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.file << ": " << reason;
    }
    // The two relocation cases share their prefix in the table; only the rest of the message tells
    // them apart.
    EXPECT_NE(validate(read_file(kDamaged + "/reloc_outside")).find("outside the image"), std::string::npos);
    EXPECT_NE(validate(read_file(kDamaged + "/reloc_into_symtab")).find("into the symbol table"), std::string::npos);
    EXPECT_NE(validate(read_file(kDamaged + "/segment_outside_file")).find("outside the file"), std::string::npos);
}

TEST(LoaderValidate, HeaderFieldsAreCheckedAgainstFileAndSlot) {
    const std::vector<uint8_t> sdk = read_file(kExefs + "/sdk");
    ASSERT_GE(sdk.size(), 0x100u);
    // Each case overwrites one 32-bit header field at offset `at`. The bss value 0x7A000000 is
    // exactly the length of sdk's slot (0x7080000000 - 0x7006000000), so with text, ro and data in
    // front of it the image cannot fit. A text size of 0x4001 runs one byte into ro, which starts
    // at 0x4000.
    struct Case {
        const char *name;
        size_t at;
        uint32_t value;
        const char *reason;
    } cases[] = {
        {"magic", 0x00, 0x304F534Du, "not an NSO module"},
        {"bss past the slot", 0x3C, 0x7A000000u, "does not fit between 0x7006000000 and 0x7080000000"},
        {"text size overlapping ro", 0x18, 0x4001u, "segments 0 and 1 overlap"},
        {"data past the file", 0x38, 0x10000u, "segment 2 ("},
        {"ro over data", 0x24, 0x7F00u, "segments 1 and 2 overlap"},
    };
    for (const Case &c : cases) {
        // A fresh copy per case, so that one changed field is the only damage.
        std::vector<uint8_t> bytes = sdk;
        put32(bytes, c.at, c.value);
        EXPECT_NE(validate(bytes, 1).find(c.reason), std::string::npos) << c.name << ": " << validate(bytes, 1);
    }
    // The same module fits main's larger slot.
    std::vector<uint8_t> big = sdk;
    put32(big, 0x3C, 0x7A000000u);
    EXPECT_EQ(validate(big, 0), "");
}

TEST(LoaderDeathTest, DamagedModulesEndInAFatalLine) {
    // In this style the child process starts the test program anew instead of continuing a fork,
    // so it has no guest window yet. That is why the death statements reserve it themselves.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        const char *file;
        const char *line;
    } cases[] = {
        {"reloc_outside", "FATAL: cannot load [^\n]*/main: RELA entry 5 writes at 0x[0-9a-f]+, outside the image"},
        {"lz4_short", "FATAL: lz4 [^\n]*/main seg 0: 16383 != 16384\n"},
        {"reloc_type", "FATAL: main: reloc type 5\n"},
        {nullptr, "FATAL: cannot load [^\n]*/main\n"},
    };
    for (const Case &c : cases) {
        // Declared inside the loop because mkdtemp replaces the X's in place; a second call on the
        // same array would find none left and fail.
        char tmpl[] = "/tmp/quill_loader_XXXXXX";
        std::string dir = mkdtemp(tmpl);
        // The null case leaves main out altogether. sdk is present and intact each time, so main
        // is the only possible cause of the failure.
        if (c.file) fs::copy_file(kDamaged + "/" + c.file, dir + "/main");
        fs::copy_file(kExefs + "/sdk", dir + "/sdk");
        // The load runs in the child process, so the modules other tests loaded in this one stay
        // as they are. The patterns skip over the folder with [^\n]* because its name is random.
        EXPECT_DEATH(
            {
                reserve_window();
                loader_load(dir.c_str());
            },
            c.line)
            << (c.file ? c.file : "no main");
        fs::remove_all(dir);
    }
}

TEST(LoaderDeathTest, AFolderTooLongForItsPathsLoadsNothing) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    char tmpl[] = "/tmp/quill_loader_XXXXXX";
    std::string top = mkdtemp(tmpl);
    // "<folder>/main" does not fit the loader's path; cut, it would be "<folder>/ma".
    const size_t want = 4092;
    // 4092 characters plus "/main" make 4097, too many for a 4096-byte buffer. Cut to 4095
    // characters plus the terminator, the path would end in "/ma".
    std::string folder = top;
    while (folder.size() < want) folder += "/" + std::string(std::min<size_t>(200, want - folder.size() + 1), 'e');
    // Each pass adds a slash and up to 200 letters, keeping every folder name within the file
    // system's limit, and the last pass may overshoot by up to two characters. The cut can leave a
    // slash at the end, which would not count as part of a folder name, so it becomes a letter.
    folder.resize(want);
    if (folder.back() == '/') folder.back() = 'e';
    fs::create_directories(folder);
    // Good modules wait under the shortened names. A loader that used a cut path would find them
    // and load without an error, and the death test would fail.
    fs::copy_file(kExefs + "/main", folder + "/ma");
    fs::copy_file(kExefs + "/sdk", folder + "/sd");
    EXPECT_DEATH(
        {
            reserve_window();
            loader_load(folder.c_str());
        },
        "FATAL: cannot load [^\n]*/main\n");
    fs::remove_all(top);
}

// ---- LZ4 -------------------------------------------------------------------------

// The format read the plain way, byte by byte, as the reference.
size_t reference_decode(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, size_t cap) {
    // ip is the read position and op the write position. Any sequence that does not fit ends
    // decoding, and op is returned as the count of bytes produced so far. Literals are checked
    // before they are copied, so they are written whole or not at all, while literals ahead of a
    // bad match stay counted. `out` keeps its full `cap` bytes; those after the count are not part
    // of the result.
    size_t ip = 0, op = 0, n = in.size();
    out.assign(cap, 0);
    while (ip < n) {
        unsigned token = in[ip++];
        size_t lit = token >> 4;
        // A nibble of 15 means length bytes follow, added up until one is below 255: 15 + 255 + 0
        // gives 270.
        if (lit == 15)
            for (unsigned b = 255; b == 255;) {
                if (ip >= n) return op;
                lit += b = in[ip++];
            }
        if (op + lit > cap || ip + lit > n) return op;
        for (size_t i = 0; i < lit; i++) out[op++] = in[ip++];
        // The normal end of a stream: the last sequence has literals and no match. One stray byte,
        // too short for an offset, ends it the same way.
        if (ip >= n || n - ip < 2) return op;
        size_t offset = in[ip] | in[ip + 1] << 8;
        ip += 2;
        size_t len = token & 15;
        if (len == 15)
            for (unsigned b = 255; b == 255;) {
                if (ip >= n) return op;
                len += b = in[ip++];
            }
        // A match is at least 4 bytes long and the stream stores the length less 4. A nibble of 15
        // with an extra byte of 1 gives 15 + 1 + 4 = 20.
        len += 4;
        if (offset == 0 || offset > op || op + len > cap) return op;
        // Must go forward one byte at a time, because source and target may overlap: after "abc",
        // offset 3 and length 9 read bytes this same loop has just written. A block copy would not
        // repeat the pattern.
        for (size_t i = 0; i < len; i++, op++) out[op] = out[op - offset];
    }
    return op;
}

struct Decoded {
    size_t produced;
    std::vector<uint8_t> bytes; // the first `produced` bytes
    bool guard_intact;
};

Decoded decode(const std::vector<uint8_t> &in, size_t cap) {
    // The 64 bytes of 0xEE after the capacity show whether the decoder writes past the end it was
    // given, as a fast decoder copying whole words might.
    std::vector<uint8_t> out(cap + 64, 0xEE);
    size_t produced = loader_lz4_decode(in.data(), in.size(), out.data(), cap);
    bool guard = true;
    for (size_t i = cap; i < out.size(); i++) guard &= out[i] == 0xEE;
    // Limited to the capacity so that a wrong, too large count cannot pull guard bytes into the
    // result; `produced` still reports the count as returned.
    return {produced, std::vector<uint8_t>(out.begin(), out.begin() + (long)std::min(produced, cap)), guard};
}

// Appends `count` letters, running through the alphabet again after 26, to the token and length
// bytes in `head`.
std::vector<uint8_t> literals(std::vector<uint8_t> head, size_t count, uint8_t first = 'a') {
    for (size_t i = 0; i < count; i++) head.push_back((uint8_t)(first + i % 26));
    return head;
}

TEST(LoaderLz4, EdgeCases) {
    // `expected` also fixes the count, so a stopped stream must report just what came before the
    // stop. In the case of a match past the capacity, 15 + 10 + 4 = 29 bytes do not fit in the 19
    // left after 'q', and none of them is written.
    struct Case {
        const char *name;
        std::vector<uint8_t> stream;
        size_t capacity;
        std::string expected;
    } cases[] = {
        {"15 literals take a length byte of 0", literals({0xF0, 0}, 15), 100, "abcdefghijklmno"},
        {"270 literals take 255 and 0", literals({0xF0, 255, 0}, 270), 1000, ""},
        {"offset 1 length 20 repeats one byte", {0x1F, 'x', 1, 0, 1}, 100, std::string(21, 'x')},
        {"offset 3 overlapping", {0x35, 'a', 'b', 'c', 3, 0}, 100, "abcabcabcabc"},
        {"a match then final literals", {0x20, 'a', 'b', 2, 0, 0x20, 'y', 'z'}, 100, "abababyz"},
        {"literals past the capacity stop", literals({0x50}, 5), 4, ""},
        {"a match past the capacity stops", {0x1F, 'q', 1, 0, 10}, 20, "q"},
        {"a match before the start stops", {0x10, 'a', 2, 0}, 100, "a"},
        {"offset 0 stops", {0x10, 'a', 0, 0}, 100, "a"},
        {"literals past the stream stop", literals({0x50}, 3), 100, ""},
        {"a cut length byte stops", {0xF0}, 100, ""},
        {"a cut offset stops", {0x10, 'a', 1}, 100, "a"},
        {"a cut match length stops", {0x1F, 'a', 1, 0}, 100, "a"},
        {"an empty stream", {}, 100, ""},
    };
    // The expected text is the stream without its three leading bytes 0xF0, 255 and 0. The index
    // ties this line to the second entry of the table.
    cases[1].expected = std::string(reinterpret_cast<const char *>(cases[1].stream.data()) + 3, 270);
    for (const Case &c : cases) {
        Decoded d = decode(c.stream, c.capacity);
        EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), c.expected) << c.name;
        EXPECT_EQ(d.produced, c.expected.size()) << c.name;
        EXPECT_TRUE(d.guard_intact) << c.name;
    }
}

// Random streams of every shape (short and long runs, offsets below and above the
// word copies' widths, capacities that cut them) decode as the byte-by-byte reading.
TEST(LoaderLz4, MatchesThePlainReading) {
    // The fixed seed repeats the same streams on each run, so a reported round can be reproduced.
    std::mt19937 rng(20240611);
    auto pick = [&](int lo, int hi) { return (size_t)std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> s;
        size_t produced = 0;
        int sequences = (int)pick(1, 40);
        for (int q = 0; q < sequences; q++) {
            // One time in four the run is long enough to need length bytes; the others mostly fit
            // in the token.
            size_t lit = pick(0, 3) == 0 ? pick(15, 300) : pick(0, 20);
            size_t len = pick(0, 3) == 0 ? pick(19, 300) : pick(4, 40);
            size_t token_lit = std::min<size_t>(lit, 15), token_len = std::min<size_t>(len - 4, 15);
            s.push_back((uint8_t)(token_lit << 4 | token_len));
            if (lit >= 15) {
                size_t v = lit - 15;
                // The closing byte below 255 is written even when it is 0: 270 literals leave 255,
                // which becomes 255 and then 0. Without it the decoder would take the next byte as
                // more length.
                for (; v >= 255; v -= 255) s.push_back(255);
                s.push_back((uint8_t)v);
            }
            for (size_t i = 0; i < lit; i++) s.push_back((uint8_t)rng());
            produced += lit;
            // About half the streams end in literals, as a regular one does; the rest end right
            // after a match.
            bool last = q == sequences - 1 && pick(0, 1);
            if (last) break;
            // Half the offsets are at most 20, to hit overlapping copies, and the others reach
            // back anywhere. 40 sequences of at most 300 + 300 bytes produce 24000, so an offset
            // fits its two bytes. With nothing produced yet, 1 already points before the start and
            // must be refused.
            size_t offset = produced ? pick(1, (int)std::min<size_t>(produced, pick(0, 1) ? 20 : 70000)) : 1;
            if (pick(0, 30) == 0) offset = produced + 1; // reaches back too far
            s.push_back((uint8_t)offset);
            s.push_back((uint8_t)(offset >> 8));
            if (len - 4 >= 15) {
                size_t v = len - 4 - 15;
                for (; v >= 255; v -= 255) s.push_back(255);
                s.push_back((uint8_t)v);
            }
            produced += len;
        }
        // About one stream in eleven loses at least its last byte and may end up empty.
        if (pick(0, 10) == 0 && !s.empty()) s.resize(pick(0, (int)s.size() - 1));
        // One time in five the capacity is drawn from 0 up to one more than the full output, which
        // usually cuts it; otherwise there is room with up to 64 bytes to spare.
        size_t cap = pick(0, 4) == 0 ? pick(0, (int)produced + 1) : produced + pick(0, 64);
        std::vector<uint8_t> want;
        size_t want_n = reference_decode(s, want, cap);
        Decoded got = decode(s, cap);
        ASSERT_EQ(got.produced, want_n) << "round " << round;
        ASSERT_TRUE(got.guard_intact) << "round " << round;
        ASSERT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), want.begin())) << "round " << round;
    }
}

// The demo's main with segment `seg`'s stream replaced by `stream` (placed at the
// file's end) and, when not 0, its size in memory.
std::vector<uint8_t> with_stream(const std::vector<uint8_t> &module, int seg, const std::vector<uint8_t> &stream,
                                 uint32_t mem_size = 0) {
    std::vector<uint8_t> bytes = module;
    // The file size is taken before the stream is appended, which makes it the stream's offset.
    // The segment's old bytes stay in the file with no header field pointing at them.
    put32(bytes, 0x10 + 0x10 * seg, (uint32_t)bytes.size());
    put32(bytes, 0x60 + 4 * seg, (uint32_t)stream.size());
    if (mem_size) put32(bytes, 0x18 + 0x10 * seg, mem_size);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

uint32_t get32(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The loader decodes a segment once, into a buffer of the stated size; damaged
// streams are refused exactly when the plain reading does not fill that size.
TEST(LoaderLz4, ALoadedSegmentMustFillItsSizeExactly) {
    const std::vector<uint8_t> module = read_file(kExefs + "/main");
    ASSERT_GE(module.size(), 0x100u);
    // Bit 0 of the flags marks segment 0 as compressed. Without it the bytes taken below would be
    // plain text and not a stream to damage.
    ASSERT_EQ(get32(module, 0x0C) & 1, 1u) << "the demo's text segment is compressed";
    const uint32_t at = get32(module, 0x10), stored = get32(module, 0x60), size = get32(module, 0x18);
    const std::vector<uint8_t> text(module.begin() + at, module.begin() + at + stored);
    std::vector<uint8_t> plain;
    // The undamaged stream has to fill the stated size exactly, or the cases below would start
    // from a wrong baseline.
    ASSERT_EQ(reference_decode(text, plain, size), size);

    auto cut = [&](size_t n) { return std::vector<uint8_t>(text.begin(), text.begin() + (long)n); };
    auto flipped = [&](size_t pos, uint8_t mask) {
        std::vector<uint8_t> t = text;
        t[pos] ^= mask;
        return t;
    };
    // A final match that runs 8 bytes past the end: it is not written, so the
    // segment comes up short.
    std::vector<uint8_t> overrun = text;
    overrun.insert(overrun.end(), {0x04, 1, 0});
    struct Case {
        const char *name;
        std::vector<uint8_t> stream;
        uint32_t mem_size; // 0: as stated
    } cases[] = {
        {"the stream as it is", text, 0},
        {"one byte cut", cut(text.size() - 1), 0},
        {"half cut", cut(text.size() / 2), 0},
        {"empty", {}, 0},
        {"a size 16 bytes smaller than the stream fills", text, size - 16},
        {"a match past the end after a full segment", overrun, 0},
        {"a match past the end of a smaller size", overrun, size - 4},
        {"the first token flipped", flipped(0, 0xFF), 0},
        {"an offset byte flipped", flipped(text.size() / 3, 0x80), 0},
        {"a late byte flipped", flipped(text.size() - 6, 0x11), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t want_size = c.mem_size ? c.mem_size : size;
        std::vector<uint8_t> bytes = with_stream(module, 0, c.stream, c.mem_size);
        std::vector<uint8_t> ref;
        // The reference decides what each damaged stream should give, so no outcome is written
        // into the table. A flipped byte may still decode to the right length.
        size_t produced = reference_decode(c.stream, ref, want_size);
        std::string reason = validate(bytes);
        char lz4_line[96];
        snprintf(lz4_line, sizeof lz4_line, "lz4 x/main seg 0: %zu != %u", produced, want_size);
        // On a short result the whole message, with both counts, must agree. On a full one only an
        // LZ4 complaint is ruled out, because changed text can still fail a later check.
        if (produced != want_size)
            EXPECT_EQ(reason, lz4_line);
        else
            EXPECT_NE(reason.rfind("lz4", 0), 0u) << reason;
    }
    // Moving the intact stream to the end of the file leaves a good module, so the refusals above
    // come from the damage and not from with_stream.
    EXPECT_EQ(validate(with_stream(module, 0, text)), "");

    // The data segment, last in the image, stated far larger than its stream could
    // ever produce: refused with what the stream does produce.
    const uint32_t data_at = get32(module, 0x30), data_stored = get32(module, 0x68);
    const std::vector<uint8_t> data(module.begin() + data_at, module.begin() + data_at + data_stored);
    char line[96];
    snprintf(line, sizeof line, "lz4 x/main seg 2: %u != %u", get32(module, 0x38), 0x40000000u);
    EXPECT_EQ(validate(with_stream(module, 2, data, 0x40000000)), line);
}

} // namespace
