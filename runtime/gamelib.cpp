// The game-code library: candidates, the identifier file, the table checks and the
// one load per process.
#include "gamelib.h"

#include "env.h"
#include "input/game.h"
#include "layout.h"
#include "log.h"
#include "paths.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

constexpr size_t kPathMax = 1100; // each candidate is at most 1099 characters
constexpr size_t kIdBytes = 127;  // of the identifier file, only these count
constexpr uint64_t kWindowSpan = 0x1000000; // a module's first entry lies within 16 MiB of its base
const uint64_t kModuleBases[2] = {GUEST_MAIN_BASE, GUEST_SDK_BASE};

const GamelibTables *s_tables;
bool s_tried;
bool s_loaded;
char s_reason[256] = "the game code hasn't been built: set up the game files on the start screen";

// The reason text is 256 bytes, shorter than a path can be: a long one is cut.
__attribute__((format(printf, 1, 2))) void set_reason(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(s_reason, sizeof s_reason, format, ap);
    va_end(ap);
}

struct Candidate {
    char path[kPathMax];
    bool from_env; // VXRECOMP_GAME_LIB: gamelib_load takes it without its identifier file
};

// A path that does not fit its buffer is passed over rather than cut short, which
// could name another file.
bool put_path(char *out, const char *format, const char *a, const char *b) {
    int n = snprintf(out, kPathMax, format, a, b);
    return n > 0 && (size_t)n < kPathMax;
}

int candidates(const char *game_folder, Candidate out[3]) {
    int n = 0;
    const char *env = env_text("VXRECOMP_GAME_LIB");
    if (env && put_path(out[n].path, "%s%s", env, "")) out[n++].from_env = true;
    char name[kPathMax];
    if (put_path(name, "%s/%s", game_info()->id, GAMELIB_FILE) && rt_resource(name, nullptr, out[n].path, kPathMax)) {
        FILE *f = fopen(out[n].path, "rb");
        if (f) {
            fclose(f);
            out[n++].from_env = false;
        }
    }
    if (game_folder && put_path(out[n].path, "%s/%s", game_folder, GAMELIB_FILE)) out[n++].from_env = false;
    return n;
}

bool readable(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

bool id_file_matches(const char *path) {
    // gamelib_current takes paths of any length: a cut name would be another file.
    std::string id_path = std::string(path) + GAMELIB_ID_SUFFIX;
    FILE *f = fopen(id_path.c_str(), "rb");
    if (!f) return false;
    char text[kIdBytes + 1];
    size_t n = fread(text, 1, kIdBytes, f);
    fclose(f);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) n--;
    text[n] = 0;
    // A NUL inside the file must not end the comparison early.
    return strlen(text) == n && strcmp(text, gamebuild_expected_id()) == 0;
}

// dlopen searches the library path for a name without a slash; a candidate always
// means a file, so such a name is made relative to the current folder.
void dl_path(const char *path, char *out, size_t size) {
    snprintf(out, size, strchr(path, '/') ? "%s" : "./%s", path);
}

// Every array that the checks and dispatch_init read must be there.
bool tables_complete(const GamelibTables *t) {
    if (t->module_count == 0) return true;
    if (!t->entries || !t->fns || !t->counts || !t->mid_flags) return false;
    uint32_t used = t->module_count < 2 ? t->module_count : 2;
    for (uint32_t i = 0; i < used; i++) {
        if (!t->counts[i]) return false;
        if (*t->counts[i] && (!t->entries[i] || !t->fns[i] || !t->mid_flags[i])) return false;
    }
    return true;
}

// True when accepted; otherwise s_reason says why.
bool try_candidate(const Candidate &c) {
    if (!c.from_env && !id_file_matches(c.path)) {
        set_reason("%s was built for another version", c.path);
        return false;
    }
    char open_path[kPathMax + 2];
    dl_path(c.path, open_path, sizeof open_path);
    errno = 0;
    void *lib = dlopen(open_path, RTLD_NOW);
    if (!lib) {
        unsigned long code = (unsigned long)errno;
        const char *why = dlerror();
        rt_log("[gamelib] %s\n", why ? why : "dlopen failed");
        set_reason("can't load %s (error %lu)", c.path, code);
        return false;
    }
    // A refused library stays loaded: its constructors have run already.
    auto fn = (GamelibTablesFn)dlsym(lib, "vxsgame_tables");
    if (!fn) {
        set_reason("%s: not game code", c.path);
        return false;
    }
    const GamelibTables *t = fn();
    if (!t || t->version != GAMELIB_TABLES_VERSION || !t->id || strcmp(t->id, GAMELIB_ID) != 0 ||
        !tables_complete(t)) {
        set_reason("%s was built for another version", c.path);
        return false;
    }
    uint32_t used = t->module_count < 2 ? t->module_count : 2;
    for (uint32_t i = 0; i < used; i++) {
        if (*t->counts[i] == 0) continue;
        uint64_t first = t->entries[i][0];
        if (first - kModuleBases[i] >= kWindowSpan) {
            set_reason("%s was generated for the guest window at %llx, this build's is at %llx",
                     c.path, (unsigned long long)(first & ~0xFFFFFFFull), GUEST_WINDOW_LO);
            return false;
        }
    }
    unsigned long long functions = 0;
    for (uint32_t i = 0; i < t->module_count; i++)
        if (t->counts && t->counts[i]) functions += *t->counts[i];
    s_tables = t;
    rt_log("[gamelib] %s (%llu functions in %u modules)%s\n", c.path, functions, t->module_count,
           gamebuild_x86_level() == 2 ? ", built for x86-64-v2 (this CPU has no AVX2 / FMA: slower)" : "");
    return true;
}

} // namespace

int gamebuild_x86_level(void) {
    static const int level = [] {
        const char *env = env_text("VXRECOMP_CPU_LEVEL");
        if (env) {
            char *end = nullptr;
            long value = strtol(env, &end, 10);
            if (end != env && *end == 0 && value == 2) return 2;
        }
        __builtin_cpu_init();
        bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
        return v3 ? 3 : 2;
    }();
    return level;
}

const char *gamebuild_expected_id(void) { return gamebuild_x86_level() == 2 ? GAMELIB_ID "-v2" : GAMELIB_ID; }

bool gamelib_load(const char *game_folder, char *reason, size_t reason_size) {
    if (!s_tried) {
        s_tried = true;
        Candidate list[3];
        int n = candidates(game_folder, list);
        for (int i = 0; i < n && !s_loaded; i++) {
            if (!readable(list[i].path)) {
                // Missing is the usual case of a later candidate; anything else is named.
                if (errno != ENOENT) {
                    set_reason("can't read %s (%s)", list[i].path, strerror(errno));
                    rt_log("[gamelib] not used: %s\n", s_reason);
                }
                continue;
            }
            s_loaded = try_candidate(list[i]);
            if (!s_loaded) rt_log("[gamelib] not used: %s\n", s_reason);
        }
    }
    if (!s_loaded && reason && reason_size) snprintf(reason, reason_size, "%s", s_reason);
    return s_loaded;
}

const GamelibTables *gamelib_tables(void) { return s_tables; }

bool gamelib_present(const char *game_folder) { return gamelib_present_why(game_folder, nullptr, 0); }

bool gamelib_present_why(const char *game_folder, char *reason, size_t reason_size) {
    if (s_tables) return true;
    Candidate list[3];
    int n = candidates(game_folder, list);
    // A fault other than a missing file names the cause best; else the last one missing.
    std::string fault, missing;
    for (int i = 0; i < n; i++) {
        const std::string path = list[i].path;
        if (!readable(list[i].path)) {
            int error = errno;
            if (error == ENOENT) missing = path + " is missing";
            else if (fault.empty()) fault = "can't read " + path + " (" + strerror(error) + ")";
            continue;
        }
        if (id_file_matches(list[i].path)) return true;
        if (fault.empty()) fault = path + " was built for another version";
    }
    const char *why = !fault.empty() ? fault.c_str() : !missing.empty() ? missing.c_str() : "no game-code library";
    if (reason && reason_size) snprintf(reason, reason_size, "%s", why);
    return false;
}

bool gamelib_current(const char *path) { return path && readable(path) && id_file_matches(path); }
