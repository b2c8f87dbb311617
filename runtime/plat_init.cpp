// The process-wide start of the platform layer and the fatal notice.
//
// Linux needs none of the console set-up of other hosts (binary mode, code page,
// timer resolution) and has no accessibility-key shortcuts to turn off; a
// QUILL_ACCESS_KEYS value from another build is passed on untouched.
#include "plat.h"

#include "env.h"
#include "log.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts the log and checks the CPU at launch, and later turns the end of that log into a message
// for the user. At a fatal stop the tail of the log is read back from disk, its last error line is
// picked out and matched to a hint, and the text goes to a message box or to stderr. The notice
// depends on the log's path, so without one it shows nothing.
constexpr size_t kLogTail = 16383;
constexpr size_t kNoticeMax = 1024;
constexpr int kLineShown = 600;
const char kCpuText[] =
    "Quillrun2 needs a CPU with SSE4.2 (Intel Nehalem / 2008 or newer, AMD Bulldozer / 2011 or newer).";

// A message box when there is a display to show it on, else the text on stderr.
void show_error(const char *text) {
    if (!plat_error_box(text)) fprintf(stderr, "%s\n", text);
}

// The last occurrence of `needle` in [text, text + size); binary-safe.
const char *last_of(const char *text, size_t size, const char *needle) {
    // The size check keeps the unsigned subtraction below from wrapping. With 10 bytes of text and
    // a needle of 7, the loop tries offsets 3, 2, 1 and 0, so the first match is the last
    // occurrence.
    size_t n = strlen(needle);
    if (size < n) return nullptr;
    for (size_t i = size - n + 1; i-- > 0;)
        if (memcmp(text + i, needle, n) == 0) return text + i;
    return nullptr;
}

} // namespace

// False when neither display variable is set, in which case SDL is not called, or when SDL could
// not show the box; the caller then still has to deliver the text.
bool plat_error_box(const char *text) {
    bool display = env_nonempty("DISPLAY") || env_nonempty("WAYLAND_DISPLAY");
    return display && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Quillrun2", text, nullptr) == 0;
}

void plat_init(void) {
    char root[4096];
    const char *env = env_text("VXRECOMP_DATA_ROOT");
    if (env) {
        snprintf(root, sizeof root, "%s", env);
    } else {
        // Without the variable, the root is the executable's own folder: /opt/q/run gives /opt/q,
        // and logs go to /opt/q/user/logs.
        if (!plat_exe_path(root, sizeof root)) root[0] = 0;
        char *slash = strrchr(root, '/');
        if (slash) *slash = 0;
    }
    char folder[4200];
    snprintf(folder, sizeof folder, "%s/user/logs", root);
    log_start(folder);

    __builtin_cpu_init();
    if (!__builtin_cpu_supports("sse4.2") || !__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("popcnt")) {
        show_error(kCpuText);
        exit(1);
    }
}

// Returns the length written, without the terminator. The log needs no terminating zero, as every
// search is bounded by its size; a null or empty one gives the general sentence.
int plat_fatal_notice_text(const char *log, size_t log_size, const char *log_path, char *out, size_t size) {
    if (!out || size == 0) return 0;
    if (size > kNoticeMax) size = kNoticeMax;
    char line[kLineShown + 1] = "";
    bool found = false;
    bool device_lost = false, no_vulkan = false;
    if (log) {
        const char *at = last_of(log, log_size, "FATAL: ");
        // A "FATAL: " line wins even when a "*** " line comes after it.
        if (!at) at = last_of(log, log_size, "*** ");
        if (at) {
            found = true;
            const char *end = at;
            const char *stop = log + log_size;
            while (end < stop && *end != '\n' && *end != '\r' && *end != 0) end++;
            // The hints look at the whole line, the text shows its start.
            std::string_view whole(at, (size_t)(end - at));
            auto has = [&](const char *w) { return whole.find(w) != std::string_view::npos; };
            device_lost = has("device lost") || has("DEVICE_LOST");
            no_vulkan = has("vkCreateInstance") || has("Vulkan 1.3") || has("vkCreateDevice") || has("no Vulkan device");
            size_t n = whole.size() < (size_t)kLineShown ? whole.size() : (size_t)kLineShown;
            memcpy(line, at, n);
            line[n] = 0;
        }
    }
    int n;
    if (!found) {
        n = snprintf(out, size, "Quillrun2 stopped because of an error.");
    } else {
        const char *hint = "";
        if (device_lost)
            hint = "\n\nThe graphics driver stopped the game's GPU work and reset the GPU (\"device lost\"). It isn't a "
                   "missing feature: please report it with the log below. A newer GPU driver can help.";
        else if (no_vulkan)
            hint = "\n\nQuillrun2 needs a graphics driver with Vulkan 1.3: install the latest driver for your GPU "
                   "(NVIDIA, AMD or Intel).";
        n = snprintf(out, size, "Quillrun2 stopped because of an error:\n\n%s%s", line, hint);
    }
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what fitted. For a size of 100 and a result of
    // 150, n becomes 99, which leaves the next call one byte for its terminator instead of a
    // wrapped size.
    if ((size_t)n >= size) n = (int)size - 1;
    int m = snprintf(out + n, size - (size_t)n, "\n\nDetails: %s", log_path ? log_path : "");
    if (m > 0) n += m;
    if ((size_t)n >= size) n = (int)size - 1;
    return n;
}

void plat_fatal_notice(void) {
    const char *path = log_path();
    if (!path || !path[0]) return;
    if (log_stderr_elsewhere() && !env_defined("PORTWICK")) return;
    fflush(stderr);
    static char tail[kLogTail];
    size_t got = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        // A log of 20000 bytes is read from offset 3617; a shorter one, or one whose size is
        // unknown, from the start.
        off_t from = fstat(fd, &st) == 0 && st.st_size > (off_t)kLogTail ? st.st_size - (off_t)kLogTail : 0;
        ssize_t n = pread(fd, tail, sizeof tail, from);
        if (n > 0) got = (size_t)n;
        close(fd);
    }
    char text[kNoticeMax];
    // If the log could not be read, got is still 0 and the notice names just the path.
    plat_fatal_notice_text(tail, got, path, text, sizeof text);
    show_error(text);
}

const char *plat_log_path(void) { return log_path(); }
