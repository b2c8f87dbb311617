// The settings file: its reader, its writer, and the log lines of what it holds.
#include "settings.h"

#include "env.h"
#include "input/bind.h"
#include "log.h"
#include "plat.h"

#include <SDL.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// Keeps the settings in one global struct and carries them between memory, a text file and the
// log. The table kKeys ties key names to fields and serves both directions: apply parses a value
// into its field, and render writes the field back as text. Lines with other keys belong to the
// input bindings. Loading lays the file's lines over the defaults; saving renders the whole text,
// replaces the file and then logs what differs from the last logged text. Load and save share a
// lock, while parsing, rendering and resetting on their own take none.
constexpr Settings defaults() {
    Settings s{};
    s.resolution_height = 2160;
    s.frame_rate = 60;
    s.gamma = 1.0f;
    s.hdr_peak = 1000;
    s.hdr_white = 200;
    s.hdr_boost = 0.4f;
    s.volume = 1.0f;
    s.reverb = true;
    s.deadzone_left = s.deadzone_right = 0.05f;
    s.rumble = true;
    s.rumble_strength = 1.0f;
    s.hd_rumble = true;
    s.gyro = true;
    s.stick_pointer = true;
    s.stick_pointer_speed = 100;
    s.dabbo_aim = 1;
    s.wiimote = true;
    s.wiimote_area = 0.5f;
    s.wiimote_smooth = 0.3f;
    s.fast_forward = 3;
    s.check_updates = true;
    s.achievement_popups = true;
    return s;
}

} // namespace

// Filled in at compile time, so code that runs during static initialisation already sees the
// defaults.
constinit Settings g_settings = defaults();

// The index is the value held in `language`, and 0 leaves the choice to the host. An array shorter
// than SETTINGS_LANGUAGES would end in null pointers, which apply would hand to strcmp.
const char *const g_language_codes[SETTINGS_LANGUAGES] = {
    "auto", "ja", "en-US", "en-GB", "es-419", "es", "fr-CA", "fr", "pt-BR", "de", "it", "nl", "ko", "zh-Hans", "zh-Hant",
};
// Must keep the order of g_language_codes, as one index serves both.
const char *const g_language_names[SETTINGS_LANGUAGES] = {
    "Automatic",       "Japanese",     "English (US)",        "English (UK)",         "Spanish (Latin America)",
    "Spanish (Spain)", "French (Canada)", "French (France)",  "Portuguese (Brazil)",  "German",
    "Italian",         "Dutch",        "Korean",              "Chinese (Simplified)", "Chinese (Traditional)",
};

namespace {

// Leaves room for the longest key and value, 63 + 2,099 bytes, with 37 over for the equals sign
// and blanks.
constexpr size_t kLineMax = 2199;
constexpr size_t kKeyMax = 63;
constexpr size_t kValueMax = 2099;
// Bounds the renderings made for the log; a save may use up to kFileMax.
constexpr size_t kRenderingMax = 16 * 1024;
constexpr size_t kListBuffer = 8192;
// No entry is added once a list has this length, 80 short of the buffer size.
constexpr size_t kListStop = 8112;
// Shared by the reader and the writer, so a file that was saved is never too large to load.
constexpr size_t kFileMax = 1024 * 1024;

// In these name lists the position is the number kept in Settings, so reordering one changes the
// meaning of values in memory. The first name also stands for a word that isn't known.
constexpr const char *kAspect[] = {"unlocked", "original", "16:10"};
constexpr const char *kVsync[] = {"mailbox", "fifo", "fifo_relaxed", "immediate"};
constexpr const char *kSpeakers[] = {"auto", "stereo", "5.1", "7.1"};
constexpr const char *kFaceButtons[] = {"labels", "nintendo"};
constexpr const char *kButtonIcons[] = {"auto", "switch", "xbox", "playstation", "keys"};
constexpr const char *kStickTilt[] = {"no_gyro", "always", "never"};
constexpr const char *kDabboAim[] = {"off", "light", "strong"};

// The kind fixes the type apply and render use for the field: bool for both flags, int32_t for
// kNumber and kChoice, float for kDecimal, a char array for kText. kFlagWhenSet is written only
// while true, and kText only when it isn't empty.
enum Kind { kFlag, kFlagWhenSet, kNumber, kDecimal, kChoice, kResolution, kMiddle, kText };

// One key of the file. kNumber: lo..hi, anything else `fallback`; kDecimal: clamped to
// lo..hi and written with `format`; kChoice: exact names, anything else 0.
struct Key {
    const char *name;
    Kind kind;
    // Byte offset into Settings. Nothing checks it against the kind, so a new row must pair them
    // correctly.
    size_t offset;
    float lo, hi;
    int fallback;
    const char *format;
    const char *const *names;
    int count;
};

#define FIELD(f) offsetof(Settings, f)
#define CHOICE(key, names) {#key, kChoice, FIELD(key), 0, 0, 0, nullptr, names, (int)std::size(names)}
#define FLAG(key) {#key, kFlag, FIELD(key), 0, 0, 0, nullptr, nullptr, 0}
#define DECIMAL(key, lo, hi, format) {#key, kDecimal, FIELD(key), lo, hi, 0, format, nullptr, 0}
#define NUMBER(key, lo, hi, fallback) {#key, kNumber, FIELD(key), lo, hi, fallback, nullptr, nullptr, 0}

// The writer's order.
const Key kKeys[] = {
    CHOICE(aspect, kAspect),
    FLAG(fullscreen),
    {"resolution", kResolution, FIELD(resolution_mode), 360, 8640, 0, nullptr, nullptr, 0},
    NUMBER(frame_rate, 60, 480, 60),
    CHOICE(vsync, kVsync),
    FLAG(show_fps),
    DECIMAL(gamma, 0.5f, 1.5f, "%.2f"),
    FLAG(hdr),
    DECIMAL(hdr_peak, 400, 4000, "%.0f"),
    DECIMAL(hdr_white, 80, 400, "%.0f"),
    DECIMAL(hdr_boost, 0, 1, "%.2f"),
    DECIMAL(volume, 0, 1, "%.2f"),
    FLAG(reverb),
    CHOICE(speakers, kSpeakers),
    DECIMAL(deadzone_left, 0, 0.3f, "%.2f"),
    DECIMAL(deadzone_right, 0, 0.3f, "%.2f"),
    CHOICE(face_buttons, kFaceButtons),
    CHOICE(button_icons, kButtonIcons),
    FLAG(rumble),
    DECIMAL(rumble_strength, 0, 2, "%.2f"),
    FLAG(hd_rumble),
    FLAG(gyro),
    FLAG(stick_pointer),
    DECIMAL(stick_pointer_speed, 25, 400, "%g"),
    CHOICE(stick_tilt, kStickTilt),
    CHOICE(dabbo_aim, kDabboAim),
    FLAG(dabbo_auto_aim),
    {"steam_controller_direct", kFlagWhenSet, FIELD(steam_controller_direct), 0, 0, 0, nullptr, nullptr, 0},
    FLAG(wiimote),
    {"wiimote_mid", kMiddle, FIELD(wiimote_mid_x), 0, 0, 0, nullptr, nullptr, 0},
    DECIMAL(wiimote_area, 0.2f, 1, "%.2f"),
    DECIMAL(wiimote_smooth, 0, 0.9f, "%.2f"),
    FLAG(cheat_health),
    FLAG(cheat_lives),
    FLAG(cheat_glint_bits),
    NUMBER(fast_forward, 2, 4, 3),
    {"language", kChoice, FIELD(language), 0, 0, 0, nullptr, g_language_codes, SETTINGS_LANGUAGES},
    NUMBER(last_game, 1, 1, 0),
    FLAG(check_updates),
    FLAG(achievements),
    FLAG(achievement_popups),
    FLAG(texpack_prefetch),
    {"mods_order", kText, FIELD(mods_order), 0, 0, 0, nullptr, nullptr, 0},
    {"mods_disabled", kText, FIELD(mods_disabled), 0, 0, 0, nullptr, nullptr, 0},
};

#undef FIELD
#undef CHOICE
#undef FLAG
#undef DECIMAL
#undef NUMBER

// Held through the whole of settings_load and settings_save; it guards the three variables below,
// not g_settings itself.
std::mutex s_lock;
bool s_loaded;
bool s_kept; // the file was there but not read: saves leave it alone
std::string s_previous; // the last rendering logged; empty until the first load

// The file is C-locale text whatever locale the process runs in: "0.50", never "0,50".
class CLocale {
  public:
    // uselocale changes the calling thread alone, so other threads keep their locale. The C locale
    // is made once and kept; if that fails, old_ is 0 and the destructor does nothing.
    CLocale() {
        static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
        old_ = c ? uselocale(c) : (locale_t)0;
    }
    ~CLocale() {
        if (old_) uselocale(old_);
    }
    // A copy would restore the old locale twice.
    CLocale(const CLocale &) = delete;
    CLocale &operator=(const CLocale &) = delete;

  private:
    locale_t old_;
};

// The caller picks T from the key's kind; a wrong T would read or write the neighbouring fields.
template <typename T> T &field(const Key &key) { return *reinterpret_cast<T *>(reinterpret_cast<char *>(&g_settings) + key.offset); }

long leading_number(const char *value) {
    // strtol sets errno on overflow but doesn't clear it on success, so an old ERANGE would be
    // mistaken for a new one. Text after the digits is ignored: "12abc" gives 12, and no digits
    // give 0.
    errno = 0;
    long n = strtol(value, nullptr, 10);
    return errno == ERANGE ? (n < 0 ? LONG_MIN : LONG_MAX) : n;
}

// No number gives 0; "nan" counts as no number, so no decimal is ever NaN.
float leading_decimal(const char *value) {
    float f = strtof(value, nullptr);
    return std::isnan(f) ? 0.0f : f;
}

// The carriage return counts, so files with CRLF line ends lose it when the value is trimmed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// UTF-8 bytes after the first of a character have 10 as their top bits: 0xA9 does, 0xC3 doesn't.
bool continuation(char c) { return ((unsigned char)c & 0xC0) == 0x80; }

// A cut value ends as a read one does (no half UTF-8 character, no trailing blanks),
// so that it reads back the same once written.
size_t cut_length(const char *value, size_t n, size_t max) {
    if (n > max) {
        // If the first byte left out is a continuation, the cut moves back to its character's lead
        // byte. With max 4 and the bytes a, b, c, 0xC3, 0xA9, it moves from 4 to 3 and drops the
        // whole character.
        size_t at = max;
        for (int step = 0; step < 3 && at > 0 && continuation(value[at]); step++) at--;
        // Still on a continuation after three steps means this isn't UTF-8, so the plain limit is
        // used.
        n = continuation(value[at]) ? max : at;
    }
    while (n > 0 && is_blank(value[n - 1])) n--;
    return n;
}

// `to` must hold SETTINGS_TEXT_MAX bytes, as the terminator may take the last one.
void copy_text(char *to, const char *value) {
    size_t n = cut_length(value, strlen(value), SETTINGS_TEXT_MAX - 1);
    memcpy(to, value, n);
    to[n] = 0;
}

// Both "1440" and "1440p" choose a fixed height. "match" has no digits and so falls to mode 0, as
// does a number outside the range or one with other text after it. The limits are tested here; the
// ones in this key's table row aren't used.
void read_resolution(const char *value) {
    if (strcmp(value, "75%") == 0) {
        g_settings.resolution_mode = 2;
        return;
    }
    if (strcmp(value, "50%") == 0) {
        g_settings.resolution_mode = 3;
        return;
    }
    size_t digits = strspn(value, "0123456789");
    const char *rest = value + digits;
    // Five digits at most keep strtol far from overflow.
    long lines = digits > 0 && digits <= 5 ? strtol(value, nullptr, 10) : 0;
    bool tail_ok = rest[0] == 0 || (rest[0] == 'p' && rest[1] == 0);
    if (tail_ok && lines >= 360 && lines <= 8640) {
        g_settings.resolution_mode = 1;
        g_settings.resolution_height = (int32_t)lines;
    } else {
        g_settings.resolution_mode = 0; // the height is kept for the next fixed choice
    }
}

// A second number that is missing keeps its old value; infinities are no middle.
void read_middle(const char *value) {
    char *end;
    // `end` tells a missing number from a real 0. If the first number is unusable, both
    // coordinates keep their values.
    float x = strtof(value, &end);
    if (end == value || !std::isfinite(x)) return;
    g_settings.wiimote_mid_x = x;
    const char *second = end;
    float y = strtof(second, &end);
    if (end != second && std::isfinite(y)) g_settings.wiimote_mid_y = y;
}

void apply(const Key &key, const char *value) {
    switch (key.kind) {
    case kFlag:
    case kFlagWhenSet: field<bool>(key) = leading_number(value) != 0; break;
    case kNumber: {
        long n = leading_number(value);
        // A value out of range isn't clamped: frame_rate takes 500 as 60, not 480. The int32_t
        // cast comes after the test, so it can't lose digits.
        field<int32_t>(key) = n >= (long)key.lo && n <= (long)key.hi ? (int32_t)n : key.fallback;
        break;
    }
    case kDecimal: {
        float f = leading_decimal(value);
        // Clamped to the nearer limit: a gamma of 1.7 becomes 1.5, and one with no number reads as
        // 0 and becomes 0.5.
        field<float>(key) = f < key.lo ? key.lo : f > key.hi ? key.hi : f;
        break;
    }
    case kChoice: {
        int32_t chosen = 0;
        for (int i = 0; i < key.count; i++)
            if (strcmp(key.names[i], value) == 0) chosen = i;
        field<int32_t>(key) = chosen;
        break;
    }
    case kResolution: read_resolution(value); break;
    case kMiddle: read_middle(value); break;
    case kText: copy_text(&field<char>(key), value); break;
    }
}

// One line, without its line feed. Keys are exact, letter case included; keys this
// file does not know go to the binding reader.
void parse_line(const char *line, size_t len) {
    // A zero byte ends the line early, so the key and value are proper C strings.
    len = strnlen(line, len);
    size_t i = 0;
    while (i < len && is_blank(line[i])) i++;
    size_t key_start = i;
    while (i < len && line[i] != '=' && !is_blank(line[i])) i++;
    size_t key_len = i - key_start;
    // Empty lines end here, and so do keys too long for the buffer; a cut key could match another
    // one.
    if (key_len == 0 || key_len > kKeyMax) return;
    char key[kKeyMax + 1];
    memcpy(key, line + key_start, key_len);
    key[key_len] = 0;
    while (i < len && is_blank(line[i])) i++;
    // A key with no "=" is still applied, with an empty value, so a lone "rumble" turns the flag
    // off.
    char value[kValueMax + 1] = "";
    if (i < len && line[i] == '=') {
        // Only the first "=" divides the line; later ones belong to the value.
        i++;
        while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t n = cut_length(line + i, len - i, kValueMax);
        memcpy(value, line + i, n);
        value[n] = 0;
    }
    // Comment lines are stopped before the lookup so that they don't reach the binding reader.
    if (key[0] == '#') return;
    // When a key occurs on several lines, each is applied in turn and the last one decides.
    for (const Key &k : kKeys)
        if (strcmp(k.name, key) == 0) {
            apply(k, value);
            return;
        }
    bind_settings_load(key, value);
}

// Splits text into lines of at most kLineMax bytes; the rest of a longer line is
// dropped, never read as a line of its own.
class LineReader {
  public:
    // May be called with pieces of any size, since an unfinished line waits in line_ for the next
    // call.
    void feed(const char *data, size_t size) {
        for (size_t i = 0; i < size; i++) {
            char c = data[i];
            if (c == '\n') finish();
            else if (len_ < kLineMax) line_[len_++] = c;
        }
    }
    // Needed for a last line that has no line feed; without it that setting would be lost.
    void end() {
        if (len_ > 0) finish();
    }

  private:
    void finish() {
        const char *start = line_;
        size_t n = len_;
        // Drops a UTF-8 byte order mark, which would otherwise become part of the first key. Only
        // the first line is tested.
        if (first_ && n >= 3 && memcmp(start, "\xEF\xBB\xBF", 3) == 0) {
            start += 3;
            n -= 3;
        }
        first_ = false;
        parse_line(start, n);
        len_ = 0;
    }
    char line_[kLineMax + 1];
    size_t len_ = 0;
    bool first_ = true;
};

// ---- Rendering -------------------------------------------------------------------

// Appends whole pieces only, so a full buffer ends at a line's end.
struct Out {
    std::string text;
    // Counts text bytes without a terminator.
    size_t limit;
    bool full = false;
};

void vappend(Out *out, const char *format, va_list ap) {
    // Once a piece didn't fit, later ones are refused even if shorter, so the text has no gap in
    // the middle.
    if (out->full) return;
    char small[512];
    // vsnprintf uses up its argument list; `ap` is kept for the second pass that long pieces need.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (out->text.size() + (size_t)n > out->limit) {
        out->full = true;
        return;
    }
    // A length of exactly 512 takes the other branch, because the terminator would have pushed out
    // its last character.
    if ((size_t)n < sizeof small) {
        out->text.append(small, (size_t)n);
    } else {
        size_t at = out->text.size();
        // One byte more than the text is made for vsnprintf's terminator, then taken off again.
        out->text.resize(at + (size_t)n + 1);
        vsnprintf(&out->text[at], (size_t)n + 1, format, ap);
        out->text.resize(at + (size_t)n);
    }
}

__attribute__((format(printf, 2, 3))) void append(Out *out, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vappend(out, format, ap);
    va_end(ap);
}

// The printer given to the binding writer; `context` must be the Out that render is filling.
void bind_print(void *context, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vappend(static_cast<Out *>(context), format, ap);
    va_end(ap);
}

const char *choice_name(const Key &key, int32_t value) {
    // A number outside the list is written as the first name, so the file never holds one that
    // apply can't read.
    return value >= 0 && value < key.count ? key.names[value] : key.names[0];
}

void render(Out *out) {
    CLocale c_locale;
    append(out, "# Quillrun2's settings (the menu edits them: F1, or Back + Start on a controller)\n");
    for (const Key &k : kKeys) {
        switch (k.kind) {
        case kFlag: append(out, "%s = %d\n", k.name, field<bool>(k) ? 1 : 0); break;
        case kFlagWhenSet:
            if (field<bool>(k)) append(out, "%s = 1\n", k.name);
            break;
        case kNumber: append(out, "%s = %d\n", k.name, field<int32_t>(k)); break;
        case kDecimal: {
            char number[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            // Formatted by itself first, since the table's format isn't a literal and append has
            // its formats checked by the compiler.
            snprintf(number, sizeof number, k.format, (double)field<float>(k));
#pragma GCC diagnostic pop
            append(out, "%s = %s\n", k.name, number);
            break;
        }
        case kChoice: append(out, "%s = %s\n", k.name, choice_name(k, field<int32_t>(k))); break;
        case kResolution:
            switch (g_settings.resolution_mode) {
            case 1: append(out, "resolution = %dp\n", g_settings.resolution_height); break;
            case 2: append(out, "resolution = %s\n", "75%"); break;
            case 3: append(out, "resolution = %s\n", "50%"); break;
            default: append(out, "resolution = %s\n", "match"); break;
            }
            break;
        case kMiddle:
            append(out, "wiimote_mid = %.4f %.4f\n", (double)g_settings.wiimote_mid_x, (double)g_settings.wiimote_mid_y);
            break;
        case kText: {
            const char *text = &field<char>(k);
            // The precision stops the read inside the field even if its text has no terminator.
            if (text[0]) append(out, "%s = %.*s\n", k.name, (int)strnlen(text, SETTINGS_TEXT_MAX - 1), text);
            break;
        }
        }
    }
    // Bindings come after the table's keys and go into the same Out, under the same limit.
    bind_settings_save(bind_print, out);
}

std::string rendering(size_t limit) {
    Out out;
    out.limit = limit;
    render(&out);
    return out.text;
}

// ---- Logging ---------------------------------------------------------------------

using Entries = std::vector<std::pair<std::string, std::string>>;

// A setting line: not a comment, and its "=" follows a space and at least one more
// character.
Entries entries_of(const std::string &text) {
    Entries entries;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find('=');
        // For "volume = 0.50" the "=" is at 7, so the key is the 6 characters before the space and
        // the value starts at 9.
        if (line.empty() || line[0] == '#' || eq == std::string::npos || eq < 2 || line[eq - 1] != ' ') continue;
        std::string key = line.substr(0, eq - 1);
        // This key is left out of both the full list and the changes.
        if (key == "wiimote_mid") continue;
        size_t value_at = eq + 1 < line.size() && line[eq + 1] == ' ' ? eq + 2 : eq + 1;
        entries.emplace_back(key, line.substr(value_at));
    }
    return entries;
}

const std::string *value_of(const Entries &entries, const std::string &key) {
    // Returns a pointer into `entries`, valid only as long as that list is unchanged.
    for (const auto &e : entries)
        if (e.first == key) return &e.second;
    return nullptr;
}

void add_to_list(std::string *list, const std::string &entry) {
    // The test is made before adding, so the entry that passes kListStop still goes in and is then
    // cut at 8,191 characters if need be.
    if (list->size() >= kListStop) return;
    if (!list->empty()) list->append(", ");
    list->append(entry);
    if (list->size() > kListBuffer - 1) list->resize(kListBuffer - 1);
}

void log_settings() {
    std::string now = rendering(kRenderingMax - 1);
    std::string list;
    for (const auto &e : entries_of(now)) add_to_list(&list, e.first + " " + e.second);
    rt_log("[settings] %s\n", list.c_str());
    s_previous = now;
}

void log_changes() {
    // Compares written text, not fields: a volume going from 0.501 to 0.502 is "0.50" both times
    // and isn't logged.
    std::string now = rendering(kRenderingMax - 1);
    // Empty means nothing has been loaded yet, so this text just becomes the starting point.
    if (!s_previous.empty()) {
        Entries before = entries_of(s_previous), after = entries_of(now);
        std::string list;
        for (const auto &e : after) {
            const std::string *old = value_of(before, e.first);
            // A key absent from one side was left out by render as an unset flag or an empty text,
            // hence "default".
            if (!old) add_to_list(&list, e.first + " default -> " + e.second);
            else if (*old != e.second) add_to_list(&list, e.first + " " + *old + " -> " + e.second);
        }
        // The first loop sees only keys that are present now; this one finds those that have gone.
        for (const auto &e : before)
            if (!value_of(after, e.first)) add_to_list(&list, e.first + " " + e.second + " -> default");
        if (!list.empty()) rt_log("[settings] changed: %s\n", list.c_str());
    }
    s_previous = now;
}

const char *locale_answer() {
    // Worked out once, on the first call, so later calls return the stored pointer without asking
    // SDL.
    static const char *answer = [] {
        const char *found = nullptr;
        SDL_Locale *locales = SDL_GetPreferredLocales();
        // Walks the user's languages in order of preference and stops at the first one supported.
        // The list ends with an entry whose language is null, and the whole list may be null too.
        for (const SDL_Locale *l = locales; l && l->language && !found; l++)
            found = settings_language_for_locale(l->language, l->country);
        // Freeing is fine with `found` in use, since it points at this program's own strings, not
        // into SDL's block.
        SDL_free(locales);
        return found ? found : "en-US";
    }();
    return answer;
}

// ---- The file ----------------------------------------------------------------------

enum FileRead { kFileRead, kFileMissing, kFileUnreadable };

// Only a regular file of at most the writer's own size is read: a pipe or a device
// there (a link to /dev/zero) would hold the start for ever. Opened without blocking,
// so that a pipe with no writer does not hold it either.
FileRead read_settings_file(const char *path, std::string *text) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return kFileMissing;
        rt_log("[settings] cannot read %s (%s): the defaults stand, and the file is kept as it is\n", path,
               strerror(errno));
        return kFileUnreadable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        rt_log("[settings] %s is not a regular file: the defaults stand\n", path);
        return kFileUnreadable;
    }
    // One byte above the limit, so a file that is too large shows itself by filling it.
    text->resize(kFileMax + 1);
    size_t have = 0;
    bool failed = false;
    while (have < text->size()) {
        ssize_t n = read(fd, &(*text)[have], text->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += (size_t)n;
    }
    // Kept before close, which may change errno ahead of the message.
    int error = errno;
    close(fd);
    if (failed) {
        rt_log("[settings] cannot read %s (%s): the defaults stand, and the file is kept as it is\n", path,
               strerror(error));
        return kFileUnreadable;
    }
    if (have > kFileMax) {
        rt_log("[settings] %s is larger than %zu KB: the defaults stand, and the file is kept as it is\n", path,
               kFileMax / 1024);
        return kFileUnreadable;
    }
    text->resize(have);
    return kFileRead;
}

// A file that is there but cannot be read is the user's, not ours to replace; nor is
// anything but a regular file.
bool can_replace(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file counts as free to create; a refused open, say for lack of permission,
    // means no.
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

} // namespace

// Changes only the keys found in the text; the rest keep their present values, as no defaults are
// set first. Null text does nothing.
void settings_parse_text(const char *text, size_t size) {
    if (!text) return;
    CLocale c_locale;
    LineReader reader;
    reader.feed(text, size);
    reader.end();
}

int settings_render(char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    Out out;
    // Leaves one byte for the terminator.
    out.limit = size - 1;
    render(&out);
    memcpy(buffer, out.text.data(), out.text.size());
    buffer[out.text.size()] = 0;
    // When the text doesn't fit, the buffer still holds the terminated part that did, and the
    // result is -1.
    return out.full ? -1 : (int)out.text.size();
}

// Changes memory only: neither the file nor the input bindings are touched.
void settings_reset(void) { g_settings = defaults(); }

const char *settings_path(void) {
    const char *own = env_text("VXRECOMP_SETTINGS");
    // A relative path, so it depends on the directory the process runs in.
    return own ? own : "user/quill.ini";
}

void settings_load(void) {
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_loaded) return;
    // Set before reading, so a failed load isn't tried again by a later call.
    s_loaded = true;
    // The host's locale is asked here, on the starting thread: SDL's hints are not
    // safe to read from a game thread while the window thread sets them.
    (void)locale_answer();
    const char *path = settings_path();
    plat_remove_stale_temps(path);
    std::string text;
    FileRead got = read_settings_file(path, &text);
    if (got != kFileRead) {
        // The user's file stays as it is: a save must not replace it with defaults.
        s_kept = got != kFileMissing;
        // Logged even without a file, so that the first save has a text to compare with.
        log_settings();
        return;
    }
    settings_parse_text(text.data(), text.size());
    rt_log("[settings] loaded %s\n", path);
    log_settings();
}

void settings_save(void) {
    std::lock_guard<std::mutex> hold(s_lock);
    const char *path = settings_path();
    plat_remove_stale_temps(path);
    // s_kept remembers the state at load, and can_replace looks at the file as it is now; either
    // can stop the save.
    if (s_kept || !can_replace(path)) {
        rt_log("[settings] not saving over %s: it could not be read\n", path);
        return;
    }
    Out out;
    out.limit = kFileMax;
    render(&out);
    // A cut text would lose settings: the old file stays instead.
    if (out.full || !plat_write_file_atomic(path, out.text.data(), out.text.size())) {
        rt_log("[settings] cannot write %s\n", path);
        return;
    }
    // Runs only after a successful write, so changes from a failed save stay pending and are
    // logged with the next one that works.
    log_changes();
}

const char *settings_language(void) {
    int32_t chosen = g_settings.language;
    // 0, the automatic choice, and numbers outside the table both fall through to the host's
    // locale.
    if (chosen >= 1 && chosen < SETTINGS_LANGUAGES) return g_language_codes[chosen];
    return locale_answer();
}

// Returns null for an unsupported language, which lets locale_answer try the next one. The results
// are fixed strings that the caller must not free.
const char *settings_language_for_locale(const char *language, const char *country) {
    if (!language) return nullptr;
    auto is = [&](const char *c) { return country && strcmp(country, c) == 0; };
    bool none = !country || !country[0];
    // English with no country, US or CA gives "en-US"; others, such as AU, give "en-GB".
    if (strcmp(language, "en") == 0) return none || is("US") || is("CA") ? "en-US" : "en-GB";
    // Spain or no country gives "es", and other countries, such as MX, give "es-419".
    if (strcmp(language, "es") == 0) return none || is("ES") ? "es" : "es-419";
    if (strcmp(language, "fr") == 0) return is("CA") ? "fr-CA" : "fr";
    if (strcmp(language, "pt") == 0) return "pt-BR";
    if (strcmp(language, "zh") == 0) return is("HK") || is("MO") || is("TW") ? "zh-Hant" : "zh-Hans";
    // Starts at 1 to pass over "auto". Only codes without a region can match here, such as "ja" or
    // "de".
    for (int i = 1; i < SETTINGS_LANGUAGES; i++)
        if (strcmp(g_language_codes[i], language) == 0) return g_language_codes[i];
    return nullptr;
}

bool settings_on_steam_deck(void) { return false; }
