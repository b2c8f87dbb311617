// The set-up thread: search, version check, copy, completeness and build.
#include "ui/setup.h"

#include "gamelib.h"
#include "hle/romfs.h"
#include "log.h"
#include "paths.h"
#include "plat.h"
#include "settings.h"
#include "ui/gamebuild.h"
#include "ui/prime.h"

#include <SDL.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// The only channel between the set-up thread and whoever shows its progress. Each access needs
// g_setup_mutex, setup_snapshot included.
SetupState g_setup;
std::mutex g_setup_mutex;

namespace {

// The position is the game number used in Found and g_setup: 1 is the one setup_thread accepts, 0
// is known only so that it can be named in the message. The last field must be sixteen lowercase
// hex digits, as setup_main_game compares it as text.
const SetupGame kGames[2] = {
    {"twd1", "Tumbleweald", "e19a4c07b2f35d81"},
    {"twd2", "Tumbleweald 2", "6a0c4e9f27b3d150"},
};

// Counted for one folder's listing, not for the whole search.
const int kMaxSubfolders = 400;

// Written and read on the set-up thread only.
uint64_t s_bytes_to_copy;
// Atomic because setup_set_cores may be called from outside the set-up thread. 0 or less leaves
// the count to SDL.
std::atomic<int> s_cores_override{0};

struct ScanContext {
    std::vector<std::string> subfolders;
    bool packed = false;
};

bool regular_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder's exefs and romfs parts; false when one is missing.
bool holds_game(const std::string &d, std::string &exefs, std::string &romfs) {
    // Takes two layouts: exefs and romfs as subfolders, or their contents straight in the folder.
    // The bare form asks for sdk as well, since a file called main alone proves little.
    if (regular_file(d + "/exefs/main")) exefs = d + "/exefs";
    else if (regular_file(d + "/main") && regular_file(d + "/sdk")) exefs = d;
    else return false;
    if (regular_file(d + "/romfs/tovi.config")) romfs = d + "/romfs";
    else if (regular_file(d + "/tovi.config")) romfs = d;
    else return false;
    return true;
}

// The listing's own walk, in the platform's order, calling scan_entry for each name.
void list_folder(const std::string &folder, ScanContext &context) {
    // A folder that can't be opened counts as empty. The handle is closed before the search goes
    // into any subfolder, so deep searches don't pile up open folders.
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    while (dirent *e = readdir(d)) {
        if (!scan_entry(&context, prefix.c_str(), e->d_name)) break;
    }
    closedir(d);
}

// Takes the mutex itself, and std::mutex can't be locked twice by one thread, so a caller must not
// hold it. busy stays set: the thread's end clears it.
void fail(const std::string &title, const std::string &detail) {
    rt_log("[setup] %s: %s\n", title.c_str(), detail.c_str());
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    g_setup.failed = true;
    g_setup.title = title;
    g_setup.detail = detail;
}

void set_stage(const std::string &title, double fraction) {
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    g_setup.title = title;
    g_setup.fraction = fraction;
}

void set_fraction(double fraction) {
    if (!(fraction >= 0)) return; // drops NaN too
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    g_setup.fraction = fraction;
}

bool same_place(const std::string &a, const std::string &b) {
    // Links resolved: a chosen folder that is the game folder under another name must
    // never be deleted as the copy's destination.
    char ra[4096], rb[4096];
    // realpath needs both paths to exist, so a first set-up without an extracted folder gives
    // false, and the files get copied.
    if (!realpath(a.c_str(), ra) || !realpath(b.c_str(), rb)) return false;
    return strcmp(ra, rb) == 0;
}

int logical_cores() {
    int n = s_cores_override.load();
    if (n > 0) return n;
    n = SDL_GetCPUCount();
    return n > 0 ? n : 1;
}

} // namespace

const SetupGame &setup_game(int index) { return kGames[index == 0 ? 0 : 1]; }

std::string extracted_path(const char *id) { return std::string("extracted/") + (id ? id : ""); }

// Looks for four landmarks, not every file. It is stricter than holds_game, which accepts
// exefs/main without sdk, so a game can be found and still be refused here.
bool game_files_complete(const std::string &g) {
    return regular_file(g + "/exefs/main") && regular_file(g + "/exefs/sdk") && regular_file(g + "/romfs/tovi.config") &&
           is_folder(g + "/romfs/StageData");
}

// Returns the game number, -1 for a build that isn't in kGames, or -2 for a file that can't be
// read or isn't an NSO.
int setup_main_game(const std::string &main_path) {
    FILE *f = fopen(main_path.c_str(), "rb");
    if (!f) return -2;
    unsigned char head[96];
    size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    if (got < sizeof head || memcmp(head, "NSO0", 4) != 0) return -2;
    char hex[17];
    // Eight bytes from offset 64 become sixteen digits. Each call writes two and a terminator that
    // the next one overwrites, which is why the buffer has 17.
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", head[64 + i]);
    for (int g = 0; g < 2; g++)
        if (strcmp(hex, kGames[g].build_prefix) == 0) return g;
    return -1;
}

int scan_entry(void *context, const char *folder, const char *name) {
    ScanContext *c = static_cast<ScanContext *>(context);
    // Skips "." and "..", without which the search would go round in circles, and hidden names
    // along with them.
    if (name[0] == '.') return 1;
    std::string path = std::string(folder) + name;
    if (is_folder(path)) {
        c->subfolders.push_back(path);
    } else if (const char *dot = strrchr(name, '.')) {
        if (strcasecmp(dot, ".nsp") == 0 || strcasecmp(dot, ".xci") == 0 || strcasecmp(dot, ".nca") == 0)
            c->packed = true;
    }
    // 0 ends the listing once 400 subfolders are collected; plain files don't count towards that.
    return (int)c->subfolders.size() < kMaxSubfolders;
}

// Checks the folder itself first and goes into subfolders only if it holds no game. Results are
// added to found and the flags are only ever set, so a second call carries on from the first.
void scan_for_game(const std::string &folder, unsigned depth, std::vector<Found> &found, bool &wrong_version,
                   bool &packed) {
    std::string exefs, romfs;
    if (holds_game(folder, exefs, romfs)) {
        int game = setup_main_game(exefs + "/main");
        // An unreadable main and an unknown build both count as a wrong version.
        if (game < 0) wrong_version = true;
        else found.push_back(Found{exefs, romfs, game});
        return;
    }
    // Depths 0 to 3 are listed, so folders at depth 4 are still checked but not opened. Links are
    // followed, and this limit is what ends a loop of them.
    if (depth > 3) return;
    ScanContext context;
    list_folder(folder, context);
    if (context.packed) packed = true;
    for (const std::string &sub : context.subfolders) scan_for_game(sub, depth + 1, found, wrong_version, packed);
}

void copy_progress(uint64_t bytes_done, uint64_t) {
    if (s_bytes_to_copy == 0) return;
    // Copying fills the bar from 0.02 to 0.30: half the bytes give 0.02 + 0.14 = 0.16. The total
    // covers romfs alone, as exefs is copied without a callback.
    set_fraction(0.02 + 0.28 * (double)bytes_done / (double)s_bytes_to_copy);
}

void build_progress(double fraction, const char *) {
    // Tested before scaling, because set_fraction wouldn't notice: -0.1 would arrive there as
    // 0.23.
    if (!(fraction >= 0)) return;
    set_fraction(0.3 + 0.7 * fraction);
}

int setup_job_count(int cores) {
    int n = cores < 1 ? 1 : cores;
    // From five cores on, a quarter is left free, rounded down: 8 gives 6 and 5 gives 3, while 4
    // stays 4.
    return n >= 5 ? n * 3 / 4 : n;
}

void setup_set_cores(int cores) { s_cores_override.store(cores); }

// Runs copy, check and build, and leaves out what isn't needed: an empty exefs means using the
// files already extracted, and a library already present ends it before the build. When it returns
// false, fail has set the message.
bool setup_prepare(const Found &found) {
    const SetupGame &game = setup_game(found.game);
    std::string g = extracted_path(game.id);
    mkdir("extracted", 0755);
    // Decided before anything is removed. If the chosen exefs is already the extracted one,
    // clearing the destination would delete the source.
    bool in_place = !found.exefs.empty() && same_place(found.exefs, g + "/exefs");
    if (!found.exefs.empty() && !in_place) {
        rt_log("[setup] %s from %s and %s\n", game.title, found.exefs.c_str(), found.romfs.c_str());
        set_stage(std::string("Copying ") + game.title, 0.02);
        // On a first set-up there is nothing to clear, and asking would only log a refusal.
        struct stat st;
        if (lstat(g.c_str(), &st) == 0) rt_remove_game_files(g.c_str());
        mkdir(g.c_str(), 0755);
        int64_t bytes = romfs_dir_bytes(found.romfs.c_str());
        // An unknown size becomes 0, which makes copy_progress do nothing instead of dividing by
        // it.
        s_bytes_to_copy = bytes > 0 ? (uint64_t)bytes : 0;
        bool ok = romfs_copy_tree(found.exefs.c_str(), (g + "/exefs").c_str(), nullptr) &&
                  romfs_copy_tree(found.romfs.c_str(), (g + "/romfs").c_str(), copy_progress);
        if (!ok) {
            fail("The files couldn't be copied", std::string("Is there room for them? The game takes ") + "3" +
                                                      " GB. It goes into the extracted folder next to Quillrun2.");
            return false;
        }
    }
    if (!game_files_complete(g)) {
        fail(std::string(game.title) + " isn't complete",
             "Some of its files are missing. Extract the game again, its update 1.2.0 included, and choose that "
             "folder.");
        return false;
    }
    if (gamelib_present(g.c_str())) return true;
    set_stage(std::string("Preparing ") + game.title + " for this computer", 0.3);
    GamebuildProgress progress{build_progress, setup_job_count(logical_cores())};
    char error[400] = {0};
    if (!gamebuild_run(g.c_str(), &progress, error, sizeof error)) {
        fail(std::string(game.title) + " couldn't be prepared",
             std::string(error) + ". The log says more: user/logs, next to Quillrun2.");
        return false;
    }
    return true;
}

void *setup_thread(void *) {
    std::string folder;
    int game;
    {
        // Copies the request out, so the lock isn't held through the long work, which needs it for
        // its progress.
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        folder = g_setup.folder;
        game = g_setup.game;
    }
    bool result = false;
    if (folder.empty()) {
        result = setup_prepare(Found{"", "", game});
    } else {
        set_stage("Looking for the game", 0.01);
        std::vector<Found> found;
        bool wrong_version = false, packed = false;
        scan_for_game(folder, 0, found, wrong_version, packed);
        if (found.empty()) {
            // Linux has one root, "/": a separator at index 0 leaves the folder itself.
            size_t cut = folder.find_last_of("/\\");
            // A cut at 2 is the separator after a drive letter: "C:\games" stays whole, since "C:"
            // alone isn't the drive's root, while "C:\a\b" gives "C:\a".
            std::string parent = (cut != std::string::npos && cut >= 3) ? folder.substr(0, cut) : folder;
            // Helps when the exefs or romfs folder itself was chosen. Starting at depth 3 checks
            // the parent and its direct subfolders and goes no deeper.
            scan_for_game(parent, 3, found, wrong_version, packed);
        }
        if (found.empty()) {
            if (wrong_version)
                fail("This version isn't supported", "Quillrun2 needs Tumbleweald 2 for Switch with its update 1.2.0.");
            else if (packed)
                fail("The game is still packed",
                     "Choose a folder with its extracted files: an exefs folder and a romfs folder.");
            else
                fail("No game found there",
                     "Choose a folder with a game's extracted files: an exefs folder and a romfs folder.");
        } else {
            // The game that can be played wins wherever it stands in the list; if there is none,
            // the first find gives its name to the message.
            const Found *second = nullptr;
            for (const Found &f : found)
                if (f.game == 1) {
                    second = &f;
                    break;
                }
            if (second) result = setup_prepare(*second);
            else
                fail(std::string("That's ") + setup_game(found[0].game).title,
                     "Quillrun2 plays Tumbleweald 2. Choose a folder with its files.");
        }
    }
    // busy and done change under one lock, so whoever sees busy fall also sees the final result.
    std::lock_guard<std::mutex> lock(g_setup_mutex);
    g_setup.busy = false;
    g_setup.done = result;
    return nullptr;
}

void setup_start(const std::string &folder, int game) {
    {
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        // Tested and set under the same lock, so two calls can't both start a thread. That also
        // keeps s_bytes_to_copy to one thread at a time.
        if (g_setup.busy) return;
        g_setup.busy = true;
        g_setup.failed = false;
        g_setup.done = false;
        g_setup.title = "Starting";
        g_setup.detail.clear();
        g_setup.folder = folder;
        g_setup.fraction = 0;
        g_setup.game = game;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, setup_thread, nullptr) != 0) {
        // The failure is stored before busy falls; the other way round, a reader could see an end
        // without a reason.
        fail("The set-up didn't start", "The computer is short of resources. Try again.");
        std::lock_guard<std::mutex> lock(g_setup_mutex);
        g_setup.busy = false;
        return;
    }
    // Nobody joins the thread; its result comes through g_setup.
    pthread_detach(thread);
}

// Doesn't lock: the caller holds g_setup_mutex, as prime_prepare does.
void setup_snapshot(SetupState *out) { *out = g_setup; }

namespace {

// The reader went away: the set-up thread may still be running, so no exit handlers
// or static destructors may run beside it.
[[noreturn]] void headless_gone() {
    fflush(stderr);
    gamebuild_kill_children();
    plat_kill_children();
    // Skips the flushing of streams as well, so stderr is flushed by hand above.
    _exit(130);
}

} // namespace

int prime_prepare(const char *folder) {
    // A closed reader shows as a failed write, with its own exit code, not a signal.
    signal(SIGPIPE, SIG_IGN);
    settings_load();
    setup_start(folder ? folder : "", 1);
    double last_fraction = -1;
    std::string last_title;
    SetupState snap;
    for (;;) {
        // Looks ten times a second; the lock is held only for the copy, not while printing.
        plat_sleep_until_ns(plat_now_ns() + 100000000ull);
        {
            std::lock_guard<std::mutex> lock(g_setup_mutex);
            setup_snapshot(&snap);
        }
        // Prints on a new title, on progress of more than 0.001, and at the end. Starting from -1
        // makes the first look print too.
        if (snap.fraction > last_fraction + 0.001 || snap.title != last_title || !snap.busy) {
            // Success prints 1.0 whatever the fraction was, since a game that was ready already
            // never moved the bar that far.
            int n = snap.done ? printf("progress %.4f %s\n", 1.0, "Game files ready.")
                              : printf("progress %.4f %s\n", snap.fraction, snap.title.c_str());
            if (n < 0 || fflush(stdout) != 0 || ferror(stdout)) headless_gone();
            last_fraction = snap.fraction;
            last_title = snap.title;
        }
        if (!snap.busy) break;
    }
    if (snap.failed) fprintf(stderr, "[setup] %s: %s\n", snap.title.c_str(), snap.detail.c_str());
    if (snap.done) {
        // Only a finished set-up writes the settings; a failed one returns 1 and leaves the file
        // alone.
        settings_save();
        return 0;
    }
    return 1;
}

bool prime_game_ready(const char *folder) {
    return folder && game_files_complete(folder) && gamelib_present(folder);
}
