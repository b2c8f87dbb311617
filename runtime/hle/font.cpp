// The shared-font functions of nn::pl, answered from a font file on disk.
#include "hle/font.h"

#include "bytes.h"
#include "crash.h"
#include "dispatch.h"
#include "env.h"
#include "file_read.h"
#include "log.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The platform's scramble key is not shipped; users' ".bfttf" files stay unused
// until it is given.
constexpr uint32_t kDefaultScrambleKey = 0;
std::atomic<uint32_t> s_key{kDefaultScrambleKey};

// Tried in order until one loads, so earlier entries win. The relative paths depend on the working
// directory.
const char *const kStandardCandidates[] = {
    "fonts/nintendo_udsg-r_std_003.bfttf",
    "fonts/nintendo_udsg-r_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.bfttf",
    "/System/Library/Fonts/ヒラギノ角ゴシック W4.ttc",
    "C:/Windows/Fonts/YuGothR.ttc",
    "C:/Windows/Fonts/YuGothM.ttc",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "C:/Windows/Fonts/arial.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
};
const char *const kExtensionCandidates[] = {"fonts/nintendo_ext_003.bfttf", "fonts/nintendo_ext_003.ttf"};

constexpr uint32_t kExtensionType = 5;

// load_all fills both under s_loaded; an empty extension slot makes shared_font_get return the
// standard font.
SharedFontSlot s_standard, s_extension;
std::once_flag s_loaded;

// The suffix is compared without regard to case, so "A.BFTTF" matches.
bool ends_with_bfttf(const char *path) {
    size_t n = strlen(path);
    const char *suffix = ".bfttf";
    if (n < 6) return false;
    for (size_t i = 0; i < 6; i++)
        if (tolower((unsigned char)path[n - 6 + i]) != suffix[i]) return false;
    return true;
}

// Accepts the version word of TrueType outlines or the tag "OTTO"; the caller must supply four
// readable bytes.
bool font_signature(const uint8_t *p) {
    static const uint8_t kTrueType[4] = {0, 1, 0, 0};
    return memcmp(p, kTrueType, 4) == 0 || memcmp(p, "OTTO", 4) == 0;
}

// The font's size when `key` (the key word as read in one byte order) unscrambles
// the header and the first font word; 0 otherwise.
uint64_t bfttf_size(const uint8_t *file, size_t size, uint32_t key) {
    // The scrambled length sits at byte 4 and the font begins at byte 8. The signature test is
    // what tells a right key from a wrong one.
    uint32_t length = rd_le32(file + 4) ^ key;
    uint8_t first[4];
    wr_le32(first, rd_le32(file + 8) ^ key);
    if (length == 0 || !bytes_fit(size, 8, length) || !font_signature(first)) return 0;
    return length;
}

// The descrambled font in a new block, or null.
uint8_t *descramble(const uint8_t *file, size_t size, uint64_t *font_size) {
    const uint32_t key = s_key.load(std::memory_order_relaxed);
    // Twelve bytes cover both words that bfttf_size reads.
    if (size < 12 || key == 0) return nullptr;
    // The key may have been given in either byte order, so both are tried and the first that
    // yields a font signature is used.
    for (uint32_t k : {key, __builtin_bswap32(key)}) {
        uint64_t length = bfttf_size(file, size, k);
        if (!length) continue;
        uint8_t *out = static_cast<uint8_t *>(malloc(length));
        if (!out) return nullptr;
        uint8_t kb[4];
        // The key bytes are laid out in the same little-endian order as the word test: 0x11223344
        // is applied as 44, 33, 22, 11, repeating every four bytes.
        wr_le32(kb, k);
        for (uint64_t i = 0; i < length; i++) out[i] = file[8 + i] ^ kb[i & 3];
        *font_size = length;
        return out;
    }
    return nullptr;
}

// The first face of a collection as a font of its own: its directory, then each
// table in directory order padded to 4 bytes. Null when anything lies past the end.
uint8_t *first_face(const uint8_t *file, size_t size, uint64_t *out_size) {
    if (size < 16) return nullptr;
    // The first face's directory offset follows the collection's 12-byte header.
    const uint64_t dir = rd_be32(file + 12);
    if (!bytes_fit(size, dir, 12)) return nullptr;
    const uint64_t tables = rd_be16(file + dir + 4);
    // Twelve bytes of header and 16 per table: ten tables make 172.
    const uint64_t dir_size = 12 + 16 * tables;
    if (!bytes_fit(size, dir, dir_size)) return nullptr;
    uint64_t total = dir_size;
    for (uint64_t t = 0; t < tables; t++) {
        const uint8_t *rec = file + dir + 12 + 16 * t;
        uint64_t offset = rd_be32(rec + 8), length = rd_be32(rec + 12);
        // Checking each table and the running total here lets the copy loop below go without
        // checks. A length of 5 takes 8 bytes.
        if (!bytes_fit(size, offset, length) || !size_add(total, (length + 3) & ~3ull, &total)) return nullptr;
    }
    // Zeroed memory supplies the padding between tables.
    uint8_t *out = static_cast<uint8_t *>(calloc(1, total));
    if (!out) return nullptr;
    memcpy(out, file + dir, dir_size);
    uint64_t at = dir_size;
    for (uint64_t t = 0; t < tables; t++) {
        uint8_t *rec = out + 12 + 16 * t;
        uint64_t offset = rd_be32(rec + 8), length = rd_be32(rec + 12);
        memcpy(out + at, file + offset, length);
        // Table offsets count from the start of the file, so after the move each record must point
        // to the table's new place.
        wr_be32(rec + 8, (uint32_t)at);
        at += (length + 3) & ~3ull;
    }
    *out_size = total;
    return out;
}

// A font named by the environment comes first, and if it fails to load the built-in list is still
// tried. A missing extension font is no error.
void load_all() {
    bool found = false;
    if (const char *chosen = env_text("VXRECOMP_FONT")) found = shared_font_load(chosen, &s_standard);
    for (const char *path : kStandardCandidates) {
        if (found) break;
        found = shared_font_load(path, &s_standard);
    }
    if (!found) {
        rt_log("FATAL: no usable system font substitute\n");
        rt_fatal_trace();
    }
    for (const char *path : kExtensionCandidates)
        if (shared_font_load(path, &s_extension)) break;
}

// ---- nn::pl ----------------------------------------------------------------------

void get_load_state(GuestCpu *cpu) { cpu->x[0] = 1; }
void get_address(GuestCpu *cpu) { cpu->x[0] = shared_font_get((uint32_t)cpu->x[0]).address; }
void get_size(GuestCpu *cpu) { cpu->x[0] = shared_font_get((uint32_t)cpu->x[0]).size; }

} // namespace

// Has to be called before the first shared_font_get, because fonts are loaded once and a later key
// doesn't repeat the search.
void shared_font_set_key(uint32_t key) { s_key.store(key, std::memory_order_relaxed); }

// The name is tested before the contents, so a malformed ".bfttf" is rejected and not retried as
// another kind. An empty plain file gives a one-byte block with size 0, since null means failure.
uint8_t *shared_font_extract(const char *name, const uint8_t *file, size_t size, uint64_t *font_size) {
    if (!name || !file || !font_size) return nullptr;
    uint8_t *font = nullptr;
    if (ends_with_bfttf(name)) {
        if (!(font = descramble(file, size, font_size))) rt_log("[pl] %s: not a valid .bfttf\n", name);
    } else if (size >= 4 && memcmp(file, "ttcf", 4) == 0) {
        if (!(font = first_face(file, size, font_size))) rt_log("[pl] %s: bad font collection\n", name);
    } else if ((font = static_cast<uint8_t *>(malloc(size ? size : 1))) != nullptr) {
        memcpy(font, file, size);
        *font_size = size;
    }
    return font;
}

// The slot is written after all steps have succeeded, so a failed load leaves it as it was. Both
// heap blocks are freed here; the guest copy stays.
bool shared_font_load(const char *path, SharedFontSlot *slot) {
    if (!path || !slot) return false;
    size_t size = 0;
    uint8_t *file = static_cast<uint8_t *>(file_read_all(path, &size));
    if (!file) return false;
    uint64_t font_size = 0;
    uint8_t *font = shared_font_extract(path, file, size, &font_size);
    free(file);
    if (!font) return false;
    uint64_t address = hle_alloc(font_size + 16);
    memcpy(reinterpret_cast<void *>(address), font, font_size);
    free(font);
    *slot = {address, font_size};
    rt_log("[pl] system font %s (%zu bytes)\n", path, (size_t)font_size);
    return true;
}

SharedFontSlot shared_font_get(uint32_t type) {
    // Threads arriving during the first load wait here until it has finished, so none sees a
    // half-filled slot.
    std::call_once(s_loaded, load_all);
    return type == kExtensionType && s_extension.address ? s_extension : s_standard;
}

HLE_IMPL("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", get_load_state);
HLE_IMPL("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", get_address);
HLE_IMPL("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", get_size);
