// From the first instruction to a running guest: the window reservation with its
// restart rule, and the boot sequence of main.
#include "boot.h"

#include "app_cli.h"
#include "bytes.h"
#include "crash.h"
#include "dispatch.h"
#include "env.h"
#include "gamelib.h"
#include "input/game.h"
#include "kernel.h"
#include "layout.h"
#include "loader.h"
#include "log.h"
#include "log_lines.h"
#include "paths.h"
#include "plat.h"
#include "rtld.h"
#include "settings.h"
#include "ui/prime.h"
#include "vk/window.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Takes the process from a reserved guest address window to a running guest main thread. The
// reservation comes first, from the start-up constructor; rt_boot then parses the options, selects
// the game and fixes its folder. With --prepare it sets the game up and returns; otherwise it may
// pass through the start screen before loading the game code, the modules and the settings and
// starting the kernel, dispatch and hooks. The folder and romfs texts are static buffers that the
// later steps share, and main.npdm supplies the main thread's priority and stack size.
bool prime_headless;
const char *g_romfs_dir = "";
uint64_t g_system_resource_size;

namespace {

constexpr int kMaxRestarts = 20;
constexpr size_t kNpdmHead = 128;

// The text is the log's format and the argument fills its one %s, if it has one. Does not return:
// rt_fatal_trace ends the process.
[[noreturn]] void fatal(const char *text, const char *arg = "") {
    rt_log(text, arg);
    rt_fatal_trace();
}

// Kept for the process's life: services read it from any thread.
char s_game_folder[CLI_PATH_MAX];
char s_romfs[CLI_PATH_MAX + 8];

// Has to run again after each change of the game folder, since the romfs text is a copy made from
// it.
void set_romfs_dir() {
    snprintf(s_romfs, sizeof s_romfs, "%s/romfs", s_game_folder);
    g_romfs_dir = s_romfs;
}

// Why --play cannot go in, naming the file: the first game module that cannot be
// read, else what is wrong with the game-code library.
void unready_reason(const char *folder, char *out, size_t size) {
    static const char *const kModules[] = {"main", "sdk"};
    for (const char *name : kModules) {
        char path[CLI_PATH_MAX + 16];
        snprintf(path, sizeof path, "%s/exefs/%s", folder, name);
        // O_NONBLOCK keeps the open from waiting for a writer should the path be a named pipe.
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        // Saved at once, because later library calls may change errno.
        int error = errno;
        if (error == ENOENT)
            snprintf(out, size, "%s is missing", path);
        else
            snprintf(out, size, "can't read %s (%s)", path, strerror(error));
        return;
    }
    if (!gamelib_present_why(folder, out, size)) return;
    // Both modules open and the library has no complaint, yet the game was not ready: only a
    // general reason is left.
    snprintf(out, size, "its files are not complete");
}

// Needs a selected game, so it runs only after game_select.
void default_game_folder() { snprintf(s_game_folder, sizeof s_game_folder, "extracted/%s", game_info()->id); }

} // namespace

NpdmInfo npdm_read(const char *path) {
    NpdmInfo info = {44, 0x100000, 0};
    unsigned char head[kNpdmHead];
    FILE *f = fopen(path, "rb");
    if (!f) return info;
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    // The defaults are replaced only after the full 128 bytes and the mark have been checked, so a
    // bad file never gives a mix of both.
    if (n < kNpdmHead || memcmp(head, "META", 4) != 0) return info;
    info.priority = head[0x0E];
    info.system_resource_size = rd_le32(head + 0x14);
    info.stack_size = rd_le32(head + 0x1C);
    return info;
}

void rt_reserve_guest_window(void) {
    if (plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI)) return;
    const char *count_text = env_text("VXRECOMP_REEXEC");
    int count = count_text ? atoi(count_text) : 0;
    // The first run finds no variable and counts 0, then passes on "1"; the run that reads 20
    // gives up, which makes 20 restarts.
    if (count >= kMaxRestarts) {
        fprintf(stderr, "FATAL: guest address range %llx-%llx is not free\n", GUEST_WINDOW_LO, GUEST_WINDOW_HI);
        exit(1);
    }
    char next[16];
    snprintf(next, sizeof next, "%d", count + 1);
    // Set before the restart because the new program image inherits the count through its
    // environment.
    setenv("VXRECOMP_REEXEC", next, 1);
    plat_exec(nullptr);
    // Reached only when the restart itself failed, as a successful one replaces this program.
    perror("re-exec");
    exit(1);
}

int rt_boot(int argc, char **argv) {
    static CliOptions cli; // large paths: not on the stack
    int rc = app_cli_parse(argc, argv, &cli);
    if (rc != 0) return rc;
    if (cli.help) {
        app_cli_help();
        return 0;
    }

    prime_headless = cli.prepare;
    // The option replaces a value already in the environment.
    if (cli.data_root[0]) setenv("VXRECOMP_DATA_ROOT", cli.data_root, 1);
    if (!prime_headless) plat_init();
    setvbuf(stderr, nullptr, _IONBF, 0);

    const char *game = env_value("VXRECOMP_GAME");
    if (!game_select(game ? game : "twd2")) fatal("FATAL: VXRECOMP_GAME: twd1 or twd2\n");
    // The parser accepts "--play=twd1" as well, so that choice is turned away here with its own
    // message.
    if (cli.play_game[0] && strcmp(cli.play_game, "twd2") != 0)
        fatal("FATAL: Quillrun2 plays Tumbleweald 2: --play or --play=twd2, not --play=%s\n", cli.play_game);

    if (cli.folder[0])
        snprintf(s_game_folder, sizeof s_game_folder, "%s", cli.folder);
    else
        default_game_folder();

    bool straight_in = env_defined("VXRECOMP_NO_LAUNCHER") || env_defined("VXRECOMP_INPUT") || cli.play;
    // This variable wins over all three reasons above, --play included.
    if (env_defined("VXRECOMP_START_SCREEN")) straight_in = false;

    rt_log("[version] Quillrun2 %s (%s, %s)\n", rt_version(), "Linux", "x86-64");
    rt_paths_init();

    if (cli.prepare) {
        if (!freopen("quillrun2-setup.log", "w", stderr)) return 1;
        // The stream was just reopened on the log file, so its unbuffered mode is set anew.
        setvbuf(stderr, nullptr, _IONBF, 0);
        rc = prime_prepare(cli.game);
        if (rc != 0) return rc;
        // The marker is written only after the preparation returned 0; without --done the call
        // does nothing and succeeds.
        if (!app_cli_mark_done(cli.done, true, rt_version())) {
            fprintf(stderr, "[setup] can't write %s (--done)\n", cli.done);
            return 1;
        }
        return 0;
    }

    log_start_lines(straight_in ? "straight into the game (--play: no start screen)" : "at the start screen");
    if (cli.play && !prime_game_ready(s_game_folder)) {
        char why[CLI_PATH_MAX + 256];
        unready_reason(s_game_folder, why, sizeof why);
        rt_log("[boot] --play: the game in %s is not ready (%s): the start screen\n", s_game_folder, why);
        // The marker goes away so that a launcher sees the game needs setting up again; a failed
        // removal does not stop the boot.
        app_cli_mark_done(cli.done, false, nullptr);
        straight_in = false;
    }
    set_romfs_dir();
    if (!straight_in) {
        launcher_run();
        // A folder given on the command line stays; otherwise the default is worked out again
        // after the start screen.
        if (!cli.folder[0]) default_game_folder();
        set_romfs_dir();
        rt_log("[boot] the start screen is closed: the game\n");
    }

    rt_log("[boot] the game code\n");
    char reason[512];
    if (!gamelib_load(s_game_folder, reason, sizeof reason)) fatal("FATAL: %s\n", reason);
    char exefs[CLI_PATH_MAX + 8];
    snprintf(exefs, sizeof exefs, "%s/exefs", s_game_folder);
    loader_load(exefs);
    settings_load();
    kernel_init();
    dispatch_init();
    game_hooks_init();

    char npdm_path[CLI_PATH_MAX + 24];
    snprintf(npdm_path, sizeof npdm_path, "%s/main.npdm", exefs);
    // A missing or unusable file is no error here: the thread then starts with priority 44 and a
    // 0x100000-byte stack.
    NpdmInfo npdm = npdm_read(npdm_path);
    g_system_resource_size = npdm.system_resource_size;
    rt_log("main thread: prio %d, stack 0x%x, system resource size 0x%llx\n", npdm.priority, npdm.stack_size,
           (unsigned long long)npdm.system_resource_size);

    // The mangled name describes two unsigned long parameters and three function pointers,
    // matching the handle, the 0 and the three registered functions passed to kernel_run_main.
    uint64_t entry = loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_S2_");
    if (!entry) fatal("FATAL: nn::init::Start not found\n");
    uint64_t init_sdk = hle_register("<rtld_init_sdk>", rtld_init_sdk);
    uint64_t init_main = hle_register("<rtld_init_main>", rtld_init_main);
    uint64_t fini = hle_register("<rtld_fini>", rtld_fini);
    GuestThread *main_thread = kernel_create_main_thread(entry, npdm.stack_size, npdm.priority);
    kernel_run_main(main_thread, kernel_thread_handle(main_thread), 0, init_sdk, init_main, fini);

    ui_run();
    return 0;
}
