// The earned achievements: times in memory, the append-only file per game, the popups.
#include "achievements/ach_earned.h"
#include "achievements/ach_table.h"
#include "achievements/ra.h"
#include "input/game.h"
#include "log.h"
#include "paths.h"
#include "settings.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Earning goes through ach_award, which turns away a row that already has a time, stamps the
// current time in memory, appends a record to the game's file and queues a popup if that game is
// running. A game's file is read on first need: ach_award, ach_earned and ach_file_error call
// load, and later calls answer from memory. The times, flags and queue share s_lock, which load
// and append expect their caller to hold.
const char k_header[] = "# Quillrun2: the achievements earned, and when (Unix time). Delete a line to earn it again.\n";

std::mutex s_lock;
// Indexed by game, then row. Zero means not earned, which is why load and ach_award can test an
// entry directly.
uint64_t s_times[2][ACH_MAX_ROWS + 1];
// s_error stays set once raised, until ach_earned_reset, so one failed write remains visible to
// ach_file_error after later writes succeed.
bool s_loaded[2], s_error[2];
int s_queue[ACH_POPUP_QUEUE], s_queued;

bool path_of(int game, char out[1100]) {
    int n = snprintf(out, 1100, "%s/achievements-%s.txt", rt_data_root(), game ? "twd2" : "twd1");
    return n > 0 && n < 1100;
}

int rows_of(int game) {
    int n = ach_count(game);
    return n > ACH_MAX_ROWS ? ACH_MAX_ROWS : n;
}

// Lock held.
void load(int game) {
    if (s_loaded[game]) return;
    // Set before the file is opened, so a missing file counts as loaded with nothing earned and is
    // not tried again on each call.
    s_loaded[game] = true;
    memset(s_times[game], 0, sizeof s_times[game]);
    char path[1100];
    if (!path_of(game, path)) return;
    FILE *f = fopen(path, "rb");
    if (!f) return;
    int count = rows_of(game);
    char line[200], id[96];
    long long when = 0;
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#') continue;
        // The width 95 leaves room for the terminator in id[96]. A line without both an id and a
        // number is skipped, so a cut or hand-edited line does not stop the rest from loading.
        if (sscanf(line, "%95s %lld", id, &when) != 2) continue;
        for (int i = 0; i < count; i++) {
            if (strcmp(ach_info(game, i)->id, id) != 0) continue;
            // With duplicate records for one id, the first non-zero time in the file wins.
            if (!s_times[game][i]) s_times[game][i] = (uint64_t)when;
            break;
        }
    }
    if (ferror(f)) s_error[game] = true;
    fclose(f);
}

// Appends one record in a single write, so that no other record can land inside it.
// A file whose last line was cut before its line end (a crash during an append) first
// gets that line end, or the record would join the cut line. Lock held. False when the
// file could not be opened.
bool append(int game, const char *id, uint64_t when) {
    char path[1100];
    if (!path_of(game, path)) {
        s_error[game] = true;
        return false;
    }
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        s_error[game] = true;
        return false;
    }
    struct stat st;
    char text[sizeof k_header + 160];
    size_t n = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        s_error[game] = true;
        return false;
    }
    if (st.st_size == 0) {
        memcpy(text, k_header, sizeof k_header - 1);
        n = sizeof k_header - 1;
    } else {
        char last = '\n';
        if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text[n++] = '\n';
    }
    int w = snprintf(text + n, sizeof text - n, "%s %lld\n", id, (long long)when);
    if (w > 0 && (size_t)w < sizeof text - n) n += (size_t)w;
    ssize_t put;
    // A write interrupted before any byte went out is repeated. A short write is not continued: it
    // only raises the error flag below.
    do put = write(fd, text, n);
    while (put < 0 && errno == EINTR);
    if (put != (ssize_t)n) s_error[game] = true;
    if (close(fd) != 0) s_error[game] = true;
    return true;
}

}  // namespace

void ach_award(int game, int i, const char *reason) {
    if (i < 0 || !ach_enabled()) return;
    int g = game ? 1 : 0;
    if (i >= rows_of(g)) return;
    const AchInfo *row = ach_info(g, i);
    bool opened;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        load(g);
        if (s_times[g][i]) return;
        uint64_t when = (uint64_t)time(nullptr);
        // Stored before the append, so the row counts as earned for the rest of the process even
        // when the file cannot be written, and a second call returns early.
        s_times[g][i] = when;
        opened = append(g, row->id, when);
        // With a full queue the popup is dropped, but the award and its record stand.
        if (g == ach_game_now() && s_queued < ACH_POPUP_QUEUE) s_queue[s_queued++] = i;
    }
    rt_log("[achievement] earned \"%s\" (%s)%s\n", row->title, reason ? reason : "",
           opened ? "" : " - achievements file not written");
    // Called after the lock's scope has ended: std::mutex is not recursive, so a call from there
    // back into ach_earned on this thread would otherwise deadlock.
    ra_earned();
}

void ach_award_id(const char *id, const char *reason) {
    if (!id) return;
    int game = ach_game_now(), count = ach_count(game);
    for (int i = 0; i < count; i++)
        if (strcmp(ach_info(game, i)->id, id) == 0) {
            ach_award(game, i, reason);
            return;
        }
}

uint64_t ach_earned(int game, int i) {
    if (game != 0 && game != 1) return 0;
    if (i < 0 || i >= rows_of(game)) return 0;
    std::lock_guard<std::mutex> hold(s_lock);
    load(game);
    return s_times[game][i];
}

bool ach_file_error(int game) {
    if (game != 0 && game != 1) return false;
    std::lock_guard<std::mutex> hold(s_lock);
    load(game);
    return s_error[game];
}

int ach_next_popup(void) {
    int entry = -1;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (s_queued > 0) {
            // The entry leaves the queue before the popup setting is looked at below, so awards
            // made while popups are off do not show up later in a burst.
            entry = s_queue[0];
            memmove(s_queue, s_queue + 1, sizeof(int) * (size_t)(s_queued - 1));
            s_queued--;
        }
    }
    return g_settings.achievement_popups ? entry : -1;
}

void ach_earned_reset(void) {
    std::lock_guard<std::mutex> hold(s_lock);
    memset(s_times, 0, sizeof s_times);
    memset(s_loaded, 0, sizeof s_loaded);
    memset(s_error, 0, sizeof s_error);
    s_queued = 0;
}
