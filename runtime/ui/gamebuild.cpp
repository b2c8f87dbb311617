// The game-code build: generators, compiles, link, identifier file.
#include "ui/gamebuild.h"

#include "env.h"
#include "gamelib.h"
#include "log.h"
#include "paths.h"
#include "plat.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Must stay above the largest number of children at once: 64 compiles (the limit on jobs) and two
// generators make 66. A child that finds the list full still runs, but the exit hook wouldn't know
// of it.
const int kMaxChildren = 80;
// Retries after the first attempt, so a unit is compiled at most five times. The log text in
// gamebuild_run spells out the 4 itself.
const int kMaxRetries = 4;
const int kFilesAt = 4096;

// One program to translate. The name serves as the input's file name under exefs, as the output
// folder and as the prefix of the generated C files; hle adds the symbol list to the generator's
// arguments.
struct Module {
    const char *name;
    unsigned long long base;
    bool hle;
};
const Module kModules[2] = {{"main", 0x7640000000ull, false}, {"sdk", 0x7006000000ull, true}};

// One generator process and what its log has told so far. proc is null before the start and after
// the end; exit_code stays below 0 until the process has ended.
struct Generator {
    std::string log, out;
    PlatProc *proc = nullptr;
    int exit_code = -1;
    int files = 0;
    unsigned long long done = 0, total = 0;
    // Indexed by a file count: the "done" number last reported with that many files, plus one, so
    // that 0 can mean "not seen".
    std::vector<uint32_t> files_at = std::vector<uint32_t>(kFilesAt, 0);
    int queued = 0; /* C files queued for compiling */
    bool table_queued = false;
    double end_s = 0;
};

// One C file to compile. generated marks sources that the build wrote itself and may delete; size
// is taken when the unit is queued, so it outlives the source.
struct Unit {
    std::string name, source, object, log;
    uint64_t size = 0;
    int retries = 0;
    bool one_function = false, started = false, generated = true;
};

struct Slot {
    PlatProc *proc;
    // An index, not a pointer: queueing more units can move the vector's contents.
    size_t unit;
    double start_s;
};

std::mutex s_children_mutex;
PlatProc *s_children[kMaxChildren];
int s_child_count;
// Once set, child_start refuses every further start, which the build then meets as a failed start.
bool s_stopping;
bool s_hook_registered;
int s_flaky = -1;
// Shared by all calls of read_progress and not locked, so two builds must not run at the same
// time.
char s_progress_buf[65536];

// Every start goes through here, so that the exit hook sees it or refuses it.
PlatProc *child_start(const std::vector<std::string> &args, const std::string &log) {
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Held across both the start and the listing, so the exit hook can't run in between and miss
    // the new child.
    std::lock_guard<std::mutex> lock(s_children_mutex);
    if (s_stopping) return nullptr;
    PlatProc *p = plat_spawn(argv.data(), log.c_str(), false);
    if (p && s_child_count < kMaxChildren) s_children[s_child_count++] = p;
    return p;
}

void child_forget_locked(PlatProc *p) {
    // Fills the gap with the last entry, so the order of the list means nothing. A handle that
    // isn't listed is ignored, as happens after the exit hook has emptied the list.
    for (int i = 0; i < s_child_count; i++)
        if (s_children[i] == p) {
            s_children[i] = s_children[--s_child_count];
            return;
        }
}

// Below 0 while running; an ended child leaves the list under the lock, so the exit
// hook never kills a released handle.
int child_poll(PlatProc *p) {
    std::lock_guard<std::mutex> lock(s_children_mutex);
    int rc = plat_proc_wait(p, false);
    if (rc >= 0) child_forget_locked(p);
    return rc;
}

// Polls every 20 ms instead of blocking, because a blocking wait inside child_poll would hold the
// lock and keep the exit hook waiting as long as the child runs.
int child_wait(PlatProc *p) {
    int rc;
    while ((rc = child_poll(p)) < 0) plat_sleep_until_ns(plat_now_ns() + 20000000ull);
    return rc;
}

// Leaves the list before the kill, so the exit hook can't come upon the handle once it is gone.
void child_kill(PlatProc *p) {
    {
        std::lock_guard<std::mutex> lock(s_children_mutex);
        child_forget_locked(p);
    }
    plat_proc_kill(p);
}

void at_exit_hook() { gamebuild_kill_children(); }

// 0 for a file that can't be read as well as for an empty one; the result only steers the compile
// order and the progress estimate.
uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Complete lines only: the generator may be half-way through writing the last one.
void read_progress(Generator &g) {
    FILE *f = fopen(g.log.c_str(), "rb");
    if (!f) return;
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    // Only the last 65535 bytes are read, which leaves room for the terminator. Reports that have
    // scrolled out of that window since the previous read just leave their files_at entries at 0.
    long start = end > 65535 ? end - 65535 : 0;
    fseek(f, start, SEEK_SET);
    size_t n = fread(s_progress_buf, 1, 65535, f);
    fclose(f);
    while (n > 0 && s_progress_buf[n - 1] != '\n') n--;
    s_progress_buf[n] = '\0';
    const char *p = s_progress_buf;
    bool any = false;
    unsigned long long done = 0, total = 0;
    int files = 0;
    while ((p = strstr(p, ": progress "))) {
        unsigned long long d, t;
        int k;
        if (sscanf(p, ": progress %llu/%llu files %d", &d, &t, &k) == 3) {
            // The plus one keeps a report with 0 done apart from an entry never filled.
            if (k >= 1 && k < kFilesAt) g.files_at[k] = (uint32_t)(d + 1);
            done = d, total = t, files = k, any = true;
        } else {
            // A report that can't be parsed drops the totals gathered so far; a later good one
            // sets them again. The files_at entries stay either way.
            any = false;
        }
        // The length of ": progress ", so the search goes on behind this match.
        p += 11;
    }
    if (any) {
        g.done = done;
        g.total = total;
        // Never lowered, because files below this count have already been queued.
        if (files > g.files) g.files = files;
    }
}

// Returns the path even when the folder couldn't be made; the failure then shows when something is
// written there.
std::string make_dir(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return path;
}

// Either place may be null when a tool exists only packaged or only in the source tree. out is
// left alone on failure.
bool find_tool(const char *packaged, const char *tree, std::string &out) {
    char buf[4096];
    if (!rt_resource(packaged, tree, buf, sizeof buf)) return false;
    out = buf;
    return true;
}

std::string basename_of(const std::string &path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// One token of a response file: quoted, with quotes and backslashes escaped, so that
// any Linux file name survives as it is.
std::string rsp_quote(const std::string &path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

void gamebuild_kill_children(void) {
    // Signalled, not released: the build's thread may still poll these handles, and
    // reaps them as it would any child that died.
    std::lock_guard<std::mutex> lock(s_children_mutex);
    s_stopping = true;
    for (int i = 0; i < s_child_count; i++) {
        int pid = plat_proc_id(s_children[i]);
        // A pid of 0 or less must not reach kill: 0 would signal this program's own process group,
        // and -1 turns into a signal to every process it may reach.
        if (pid > 0) {
            // The group first, for the processes a compiler driver starts in turn; then the child
            // itself, in case it doesn't lead a group.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
    }
    s_child_count = 0;
}

// Gives the last line of a log, without trailing line ends, cut to 299 characters or to what fits.
// A log ending in "error: x" and two line ends gives "error: x"; a missing or empty log gives an
// empty string.
void gamebuild_last_line(const char *log_path, char *out, size_t out_size) {
    if (!out || out_size == 0) return;
    out[0] = '\0';
    FILE *f = fopen(log_path, "rb");
    if (!f) return;
    char buf[4096];
    fseek(f, 0, SEEK_END);
    long end = ftell(f);
    fseek(f, end > 4095 ? end - 4095 : 0, SEEK_SET);
    size_t n = fread(buf, 1, 4095, f);
    fclose(f);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
    buf[n] = '\0';
    const char *line = strrchr(buf, '\n');
    line = line ? line + 1 : buf;
    size_t len = std::min(strlen(line), (size_t)299);
    if (len >= out_size) len = out_size - 1;
    memcpy(out, line, len);
    out[len] = '\0';
}

// Runs the whole build on the calling thread and returns when it is finished. progress may be
// null, which means one job and no reports. The first failure sets `failure`, which ends the
// loops; children are then killed, the work folder is removed and the text is copied to error.
bool gamebuild_run(const char *game_folder, GamebuildProgress *progress, char *error, size_t error_size) {
    auto set_error = [&](const char *text) {
        if (error && error_size) snprintf(error, error_size, "%s", text);
    };
    auto report = [&](double f, const char *step) {
        if (progress && progress->callback) progress->callback(f, step);
    };
    {
        std::lock_guard<std::mutex> lock(s_children_mutex);
        // Registered once for the whole process, however many builds are run.
        if (!s_hook_registered) {
            s_hook_registered = true;
            atexit(at_exit_hook);
        }
    }
    // With the variable set, each unit's first compile names a source that doesn't exist, so the
    // retry path is exercised.
    if (s_flaky < 0) s_flaky = env_defined("VXRECOMP_GAMEBUILD_FLAKY") ? 1 : 0;
    int jobs_given = progress ? progress->jobs : 1;
    int jobs = std::clamp(jobs_given, 1, 64);
    std::string game = game_folder;

    // 1. Tools and inputs.
    std::vector<std::string> gen_cmd;
    std::string compiler, cpu_h, entry_c, hle_syms, found;
    // The environment wins, then the packaged generator, then the script in the source tree with a
    // Python to run it. If none is found, gen_cmd stays empty and the check below reports it.
    if (env_nonempty("VXRECOMP_GEN")) {
        gen_cmd.push_back(env_text("VXRECOMP_GEN"));
    } else if (find_tool("quillgen/quillgen", nullptr, found)) {
        gen_cmd.push_back(found);
    } else if (find_tool(nullptr, "tools/gen.py", found)) {
        std::string python;
        if (!find_tool(nullptr, "tools/venv/bin/python3", python)) python = "/usr/bin/python3";
        if (exists(python)) gen_cmd = {python, found};
    }
    if (env_nonempty("VXRECOMP_CC")) compiler = env_text("VXRECOMP_CC");
    else if (exists("/usr/bin/cc")) compiler = "/usr/bin/cc";
    if (gen_cmd.empty() || compiler.empty() || !find_tool("gamelib-src/cpu.h", "runtime/cpu.h", cpu_h) ||
        !find_tool("gamelib-src/gamelib_entry.c", "tools/gamelib_entry.c", entry_c) ||
        !find_tool("gamelib-src/hle_symbols.txt", "runtime/hle/hle_symbols.txt", hle_syms)) {
        set_error("the game code builder is missing from this copy of Quillrun2");
        return false;
    }
    std::string include = cpu_h.substr(0, cpu_h.find_last_of('/'));

    // 2. Clean start.
    std::string work = game + "/.gamebuild";
    uint64_t t0 = plat_now_ns();
    auto secs = [&] { return (double)(plat_now_ns() - t0) / 1e9; };
    // The old library and its identifier go before any work starts, so a failed build doesn't
    // leave them looking like its result.
    rt_remove_game_file(game.c_str(), ".gamebuild");
    rt_remove_game_file(game.c_str(), "quillgame.dll");
    rt_remove_game_file(game.c_str(), "quillgame.dll.id");
    make_dir(work);
    rt_log("[gamebuild] generator %s%s%s, compiler %s%s, %d jobs\n", gen_cmd[0].c_str(), gen_cmd.size() > 1 ? " " : "",
           gen_cmd.size() > 1 ? gen_cmd[1].c_str() : "", compiler.c_str(), "", jobs_given);

    Generator gens[2];
    std::vector<Unit> units;
    std::vector<Slot> slots;
    const char *failure = nullptr;
    double last_fraction = 0;
    uint64_t compiled_bytes = 0;
    int one_function_count = 0;
    double first_start = -1, last_end = 0, total_compile = 0, longest = 0;
    std::string longest_name;

    // 3. Both generators at once.
    for (int m = 0; m < 2 && !failure; m++) {
        Generator &g = gens[m];
        g.log = work + "/gen_" + kModules[m].name + ".log";
        g.out = make_dir(work + "/" + kModules[m].name);
        std::vector<std::string> args = gen_cmd;
        char base[32];
        snprintf(base, sizeof base, "0x%llx", kModules[m].base);
        args.insert(args.end(), {kModules[m].name, game + "/exefs/" + kModules[m].name, base, g.out});
        if (kModules[m].hle) args.insert(args.end(), {"--hle", hle_syms});
        g.proc = child_start(args, g.log);
        if (!g.proc) failure = "the game code builder didn't start";
    }

    // 4. The entry unit first.
    Unit entry;
    entry.name = "gamelib_entry";
    entry.source = entry_c;
    entry.object = work + "/gamelib_entry.o";
    entry.log = work + "/gamelib_entry.log";
    entry.size = file_size(entry_c);
    // This source belongs to the installed files, so it must not be deleted after compiling as
    // generated ones are. It is also kept out of the timing figures.
    entry.generated = false;
    units.push_back(entry);

    auto compile_args = [&](const Unit &u, bool flaky) {
        std::vector<std::string> a = {compiler};
        const char *flags[] = {"-O1", "-fno-strict-aliasing", "-Wno-return-type", "-Wno-unused-label",
                               "-fvisibility=hidden", "-D_FILE_OFFSET_BITS=64", "-march=x86-64-v3"};
        for (const char *f : flags) a.push_back(f);
        // Replaces the last flag, so -march has to stay at the end of the list and this line has
        // to come before anything else is appended.
        if (gamebuild_x86_level() == 2) a.back() = "-march=x86-64-v2";
        // The inner quotes are part of the argument: they make GAMELIB_ID a string literal in the
        // compiled code.
        a.insert(a.end(), {"-fPIC", "-g0", "-I" + include, "-DGAMELIB_ID=\"" GAMELIB_ID "\"", "-c",
                           flaky ? std::string("flaky_test_missing.c") : u.source, "-o", u.object});
        return a;
    };
    auto queue = [&](const std::string &name, const std::string &source, bool one) {
        Unit u;
        u.name = name;
        u.source = source;
        u.object = work + "/" + name + ".o";
        u.log = work + "/" + name + ".log";
        u.size = file_size(source);
        u.one_function = one;
        units.push_back(u);
    };

    // 5. Passes.
    bool all_done = false;
    // Each pass reads the generators' news, queues new files, fills free slots, polls the compiles
    // and reports. Compiling therefore starts while the generators are still writing.
    while (!failure && !all_done) {
        double gfrac = 0;
        bool gens_ok = true;
        for (int m = 0; m < 2 && !failure; m++) {
            Generator &g = gens[m];
            if (g.exit_code < 0 && g.proc) {
                read_progress(g);
                int rc = child_poll(g.proc);
                if (rc >= 0) {
                    g.proc = nullptr;
                    g.exit_code = rc;
                    g.end_s = secs();
                    // Read once more after the exit, because the generator may have written its
                    // last lines between the first read and the poll.
                    read_progress(g);
                    if (rc != 0) {
                        char line[300];
                        gamebuild_last_line(g.log.c_str(), line, sizeof line);
                        rt_log("[gamebuild] generator (%s) failed: %s\n", kModules[m].name, line);
                        failure = "the game code couldn't be prepared";
                    }
                }
            }
            // Files 0 to files - 1 are taken as finished, so the generator must not report a file
            // before it is completely written. File 7 of main becomes main_007.c.
            for (int i = g.queued; i < g.files; i++, g.queued++) {
                char name[64];
                snprintf(name, sizeof name, "%s_%03d", kModules[m].name, i);
                bool one = false;
                if (i + 1 < kFilesAt && g.files_at[i + 1] != 0) {
                    // Compares the "done" numbers on both sides of file i. With files_at[5] = 101
                    // and files_at[6] = 102, file 5 added one function and is marked. Before file
                    // 0 the number is 0, stored as 1.
                    uint32_t before = i == 0 ? 1 : g.files_at[i];
                    if (i == 0 || g.files_at[i] != 0) one = g.files_at[i + 1] - before <= 1 && g.files_at[i + 1] >= before;
                }
                queue(name, g.out + "/" + name + ".c", one);
            }
            // The table is queued only after a successful exit, and once. This happens in the same
            // pass that sees the exit, so the build can't count as done without it.
            if (g.exit_code == 0 && !g.table_queued) {
                g.table_queued = true;
                queue(std::string(kModules[m].name) + "_table", g.out + "/" + kModules[m].name + "_table.c", false);
            }
            // Each generator is worth half: one finished and the other at 40 of 100 give 0.5 + 0.2
            // = 0.7.
            if (g.exit_code == 0) gfrac += 0.5;
            else {
                gens_ok = false;
                if (g.total) gfrac += 0.5 * std::min(1.0, (double)g.done / (double)g.total);
            }
        }
        if (!failure) {
            // 6. Start compiles.
            while ((int)slots.size() < jobs && !failure) {
                size_t pick = units.size();
                // Units of one function go first, the largest before the others, so that a long
                // compile isn't left running alone at the end. Without any, the unit queued
                // earliest is taken.
                for (size_t i = 0; i < units.size(); i++)
                    if (!units[i].started && units[i].one_function && (pick == units.size() || units[i].size > units[pick].size))
                        pick = i;
                if (pick == units.size())
                    for (size_t i = 0; i < units.size(); i++)
                        if (!units[i].started) {
                            pick = i;
                            break;
                        }
                if (pick == units.size()) break;
                Unit &u = units[pick];
                u.started = true;
                if (u.one_function) one_function_count++;
                PlatProc *p = child_start(compile_args(u, s_flaky == 1), u.log);
                if (!p) {
                    failure = "the compiler didn't start";
                    break;
                }
                double now = secs();
                if (u.generated && first_start < 0) first_start = now;
                slots.push_back(Slot{p, pick, now});
            }
        }
        // 7. Poll the compiles.
        for (size_t s = 0; s < slots.size() && !failure;) {
            int rc = child_poll(slots[s].proc);
            if (rc < 0) {
                s++;
                continue;
            }
            Unit &u = units[slots[s].unit];
            if (rc != 0) {
                char line[300];
                gamebuild_last_line(u.log.c_str(), line, sizeof line);
                // Affects only the wording in the log: a crash and an ordinary error are retried
                // alike.
                std::string reason = (line[0] == '*' || strstr(line, "<unknown module>")) ? "the compiler crashed" : line;
                PlatProc *again = nullptr;
                if (u.retries < kMaxRetries) {
                    u.retries++;
                    rt_log("[gamebuild] compiling %s failed (%s), trying again (%d of 4)\n", u.source.c_str(),
                           reason.c_str(), u.retries);
                    // The source still exists here, since it is deleted only after a successful
                    // compile. A null result, as when the exit hook has stopped all starts, counts
                    // as the final failure.
                    again = child_start(compile_args(u, false), u.log);
                }
                if (!again) {
                    slots[s].proc = nullptr;
                    rt_log("[gamebuild] compiling %s failed: %s\n", u.source.c_str(), reason.c_str());
                    failure = "the game code didn't compile";
                    // child_poll has already dealt with this ended child, so its slot must go
                    // before the cleanup below kills what the slots still hold.
                    slots.erase(slots.begin() + s);
                    break;
                }
                slots[s].proc = again;
                // Restarted, so the time counted for a unit covers only the attempt that
                // succeeded.
                slots[s].start_s = secs();
                s++;
                continue;
            }
            compiled_bytes += u.size;
            if (u.generated) {
                double d = secs() - slots[s].start_s;
                if (d > longest) longest = d, longest_name = basename_of(u.source).substr(0, 63);
                total_compile += d;
                // Frees the disk space as the build goes along; nothing reads a generated source
                // after its object exists.
                unlink(u.source.c_str());
                last_end = secs();
            }
            slots.erase(slots.begin() + s);
        }
        if (failure) break;
        bool all_started = std::all_of(units.begin(), units.end(), [](const Unit &u) { return u.started; });
        if (gens[0].exit_code == 0 && gens[1].exit_code == 0 && all_started && slots.empty()) all_done = true;
        // Progress.
        double f;
        if (gfrac == 0) {
            double t = secs();
            // No generator has reported yet, so time alone moves the bar: 0.025 after 20 seconds,
            // coming near 0.05 but never reaching it.
            f = 0.05 * t / (t + 20);
        } else {
            double expected = 0;
            for (const Unit &u : units) expected += (double)u.size;
            // Scales the bytes queued so far up to the whole. With 30 MB queued at gfrac 0.5, 60
            // MB are expected; 15 MB compiled then give w = 0.25 and f = 0.1 + 0.1875 = 0.2875. At
            // 0.02 or less the guess would be too wild, and w stays 0.
            if (!gens_ok) expected = gfrac <= 0.02 ? 0 : expected / gfrac;
            double w = expected > 0 ? std::min(1.0, (double)compiled_bytes / expected) : 0;
            f = 0.2 * gfrac + 0.75 * w;
        }
        // The estimate can drop when new files are queued; the maximum keeps the bar from going
        // back.
        last_fraction = std::max(last_fraction, f);
        report(last_fraction, !gens_ok && gfrac < 1 ? "Reading the game code..." : "Recompiling...");
        if (!all_done) plat_sleep_until_ns(plat_now_ns() + 50000000ull);
    }

    double link_s = 0;
    if (failure) {
        // Running children are killed before the work folder is removed, as they could still be
        // writing into it.
        for (Slot &s : slots)
            if (s.proc) child_kill(s.proc);
        for (Generator &g : gens)
            if (g.proc && g.exit_code < 0) child_kill(g.proc);
    } else {
        // 9. Link.
        last_fraction = std::max(last_fraction, 0.95);
        report(last_fraction, "Finishing...");
        // Queue order depends on timing; sorting by name gives the linker the same order each
        // time. No slot is left whose index this could upset.
        std::sort(units.begin(), units.end(), [](const Unit &a, const Unit &b) { return a.object < b.object; });
        std::string rsp = work + "/link.rsp", link_log = work + "/link.log", tmp = work + "/quillgame.dll.tmp";
        // The object paths go through a response file because thousands of them could exceed the
        // limit on a command line.
        FILE *f = fopen(rsp.c_str(), "w");
        bool written = f != nullptr;
        for (const Unit &u : units)
            if (f && fprintf(f, "%s\n", rsp_quote(u.object).c_str()) < 0) written = false;
        // Buffered text may reach the disk only at fclose, so a full disk can show up here first.
        if (f && fclose(f) != 0) written = false;
        double link_start = secs();
        int rc = -1;
        if (written) {
            PlatProc *p = child_start({compiler, "-shared", "-o", tmp, "@" + rsp}, link_log);
            if (p) rc = child_wait(p);
        }
        link_s = secs() - link_start;
        if (rc != 0) {
            char line[300];
            gamebuild_last_line(link_log.c_str(), line, sizeof line);
            rt_log("[gamebuild] linking failed: %s\n", line);
            failure = "the game code didn't link";
        } else {
            std::string lib = game + "/quillgame.dll", id = game + "/quillgame.dll.id";
            unlink(lib.c_str());
            FILE *idf = nullptr;
            // The library is linked under a temporary name and renamed when complete, so a
            // half-written one never has the final name. The identifier file is opened only after
            // the rename has worked.
            bool saved = rename(tmp.c_str(), lib.c_str()) == 0 && (idf = fopen(id.c_str(), "w")) != nullptr;
            if (idf) {
                saved = fprintf(idf, "%s\n", gamebuild_expected_id()) > 0;
                // fclose stands first so that it runs even when the write has failed.
                saved = fclose(idf) == 0 && saved;
            }
            if (!saved) failure = "the game code couldn't be saved";
        }
    }

    // 10. End.
    std::error_code ec;
    // Done after success and failure alike. The logs go too, which is why their last lines were
    // copied to the program's log before.
    fs::remove_all(work, ec);
    rt_log("[gamebuild] %s in %.0fs\n", failure ? "failed" : "done", secs());
    if (failure) {
        set_error(failure);
        return false;
    }
    char ends[200];
    snprintf(ends, sizeof ends, "main %.1f s, sdk %.1f s", gens[0].end_s, gens[1].end_s);
    // One less than the units, because the entry unit isn't a generated file.
    rt_log("[gamebuild] generator done at: %s; %d files compiled from %.1f s to %.1f s (%d of one function first; "
           "%.0f s of compiling, longest %.1f s: %s); linked in %.1f s\n",
           ends, (int)units.size() - 1, first_start < 0 ? 0 : first_start, last_end, one_function_count,
           total_compile, longest, longest_name.c_str(), link_s);
    report(1.0, "Finishing...");
    return true;
}
