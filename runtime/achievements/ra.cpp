// The RetroAchievements client.
//
// Index: the record and its lock; pure pieces (reasons, curl lines, the login file);
// one request through curl; the service's calls (login, set, session, award, ping);
// the worker's cycle; the public calls.
//
// rcheevos 10.6 has only the plain request builders and reply parsers: the host is set
// once for the process, each reply's HTTP status is judged here before its body is
// parsed, and the account's unlocks are asked for after the session starts, since
// 10.6's session answer carries none.
#include "achievements/ra.h"

#include "achievements/achievements.h"
#include "env.h"
#include "log.h"
#include "paths.h"
#include "plat.h"
#include "input/game.h"
#include "ui/prime.h"
#include "ui/update.h"

#include <rcheevos/rc_api_request.h>
#include <rcheevos/rc_api_runtime.h>
#include <rcheevos/rc_api_user.h>
#include <rcheevos/rc_error.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// When set, this stands in for the platform clock in now_ns(). Values are in nanoseconds, since
// they are compared with sums built from kSecond.
uint64_t (*g_ra_now_ns)(void) = nullptr;

namespace {

// The cast gives the earned time the signed type that award_pass subtracts from time().
int64_t earned_time(int game, int i) { return (int64_t)ach_earned(game, i); }

} // namespace

// The client reaches the achievement tables through these four pointers and not by direct calls,
// so another set of tables can be put in before ra_start.
RaTables g_ra_tables = {ach_count, ach_info, earned_time, ach_ra_game};

namespace {

// ---- The record and its lock ---------------------------------------------------

constexpr int kSetIds = 256;
// Holds one set's unlocks at a time: fetch_unlocks empties the list and fills it again for the
// running game.
constexpr int kUnlocks = 512;
constexpr int kRefusedMax = 64;
// One pool of rows serves both games' sets, as store_set adds each of them to the same arrays.
constexpr int kStored = 320;
constexpr uint64_t kSecond = 1000000000ull;
const char *const kRcheevosVersion = "10.6";
// It begins with '#', so ra_parse_login passes over it: that parser takes only lines starting with
// "user " or "token ".
const char *const kLoginComment =
    "# Quillrun2: your RetroAchievements login - its token, not your password. Log out on the Achievements "
    "page, or delete this file.\n";

// `text` is a strdup copy owned by the row. It is freed when a newer definition replaces it, and
// ra_definition hands out a further copy, so no caller holds this pointer.
struct StoredText {
    uint32_t id;
    char *text;
};
struct StoredName {
    uint32_t id;
    char title[128];
    char description[256];
};

// Shared by the public calls and the worker, under `lock`. The mutex isn't recursive, so code that
// already holds it must write the status directly and not call set_state. `new Client()` zeroes
// the fields that have no initialiser, so the counts start at 0 and the texts at empty.
struct Client {
    std::mutex lock;
    std::condition_variable wake;
    RaStatus status;
    // An empty token means that no account is in use: cycle() then returns before it sends
    // anything.
    char token[128];
    // queued work
    char queued_user[64];
    // Kept only until the worker takes its own copy at the top of cycle(), which wipes this one
    // under the same lock.
    char queued_password[256];
    // Requests to the worker. It reads and clears the three together, so one raised while it is
    // busy stays set for its next cycle.
    bool login_queued, logout_queued, earned_flag;
    // ra_login hands out login_counter as a ticket; finished_login is the newest ticket already
    // judged. A poll compares its ticket with that one.
    int login_counter, finished_login, finished_outcome;
    char finished_message[256];
    // per game
    int set_known[2] = {-1, -1};
    // set_known tells how many of these ids count: -1 means the set hasn't been read yet, 0 that
    // it was refused or has no core achievements.
    uint32_t set_ids[2][kSetIds];
    // Ids are added only after a search for them, so the list holds no duplicates.
    uint32_t unlocks[kUnlocks];
    int unlock_count;
    // Awards the service turned down. They count as waiting and aren't sent again until
    // fetch_unlocks empties the list at the next session.
    uint32_t refused[kRefusedMax];
    int refused_count;
    StoredText texts[kStored];
    int text_count;
    StoredName names[kStored];
    int name_count;
    char agent[201];
};

// Never destroyed: the detached worker may still wait on its condition variable while
// the process ends, and destroying a waited-on condition variable blocks.
Client &s_client = *new Client();
// Makes a second ra_start do nothing, and lets ra_login turn down a login before the first.
std::atomic<bool> s_started{false};
// Numbers the header file of each request, so that a request never reads the status left by
// another.
std::atomic<int> s_request_number{0};

// The worker's own state, touched by no other thread.
struct Worker {
    // Copies of the login, so that requests can be built without holding the client's lock.
    char user[64];
    char token[128];
    bool logged_in;
    bool session_open;
    // The earliest time for the next round of work, on the now_ns() clock; 0 means at once.
    uint64_t due;
    uint64_t next_ping;
    // Seconds to wait after the next failure to reach the service. It runs 30, 60, 120, 240, 300
    // and stays at 300 until a round succeeds.
    int backoff;
};

uint64_t now_ns() { return g_ra_now_ns ? g_ra_now_ns() : plat_now_ns(); }

// Copies and cuts to the buffer; texts here are cut on purpose.
void copy_text(char *out, size_t size, const char *text) {
    // With size 0 there is no room even for the terminator, so `out` is left alone. Otherwise the
    // result is always terminated, and a null text gives an empty string: "hello" into 4 bytes
    // gives "hel".
    if (!size) return;
    size_t n = 0;
    while (text && n + 1 < size && text[n]) n++;
    if (n) memmove(out, text, n);
    out[n] = 0;
}

// The writes go through a volatile pointer because the buffers aren't read afterwards, and plain
// stores to them could be dropped as useless.
void wipe(void *p, size_t n) {
    volatile unsigned char *b = (volatile unsigned char *)p;
    while (n--) *b++ = 0;
}

// Takes the lock itself, so it must not be called with the lock held. A null message keeps the one
// already shown.
void set_state(int state, const char *message) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    s_client.status.state = state;
    if (message) copy_text(s_client.status.message, sizeof s_client.status.message, message);
}

// A test server lifts two limits: ra_start then runs even in test runs, and VXRECOMP_RA_IDS is
// heeded.
bool test_host() { return env_nonempty("VXRECOMP_RA_HOST"); }

void login_path(char *out, size_t size) { snprintf(out, size, "%s/retroachievements.txt", rt_data_root()); }
void cache_folder(char *out, size_t size) { snprintf(out, size, "%s/cache", rt_data_root()); }

// ---- The login file -------------------------------------------------------------

bool read_file(const char *path, std::string &out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    struct stat st;
    // Files of 64 MiB or more are not read whole.
    if (fstat(fileno(f), &st) != 0 || st.st_size >= (off_t)64 << 20) {
        fclose(f);
        return false;
    }
    out.clear();
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    // fread gives 0 both at the end and on an error; only ferror tells them apart. On an error
    // `out` may already hold part of the file.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

void delete_login_file() {
    char path[1200];
    login_path(path, sizeof path);
    unlink(path);
}

// Linux has no per-user data protection to lock the token to this account: the token
// is kept on a plain "token " line, and the file is readable by its owner only.
void write_login_file(const char *user, const char *token) {
    // The result is the comment line, then "user NAME" and "token TOKEN", each on its own line as
    // ra_parse_login expects them.
    std::string text = kLoginComment;
    text += "user ";
    text += user;
    text += "\ntoken ";
    text += token;
    text += "\n";
    char path[1200];
    login_path(path, sizeof path);
    // Mode 0600 is passed to the write itself and not set afterwards, so the token isn't first put
    // in a file with wider rights.
    if (!plat_write_file_atomic_mode(path, text.data(), text.size(), 0600))
        rt_log("[retroachievements] retroachievements.txt couldn't be written\n");
    // The text holds the token, so it is overwritten before the string gives its memory back.
    wipe(&text[0], text.size());
}

// ---- One request ------------------------------------------------------------------

struct Reply {
    std::string body;
    int status = -2; // none read
    // Set once curl has been started and waited for, whatever it reported. Whether the server
    // answered is told by `status`.
    bool came = false;
};

// Marks replies worth trying again later: no status line at all, or a status for a timeout, too
// many requests or a server or gateway in trouble. Any other error status, such as 403 or 404,
// counts as an answer and becomes a refusal in judge().
bool unreachable(const Reply &r) {
    if (!r.came || r.status == -2) return true;
    int s = r.status;
    return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504 || (s >= 521 && s <= 525);
}

bool append_line(std::string &config, const char *key, const char *value) {
    // Room for the worst case: every character escaped doubles the value, and the 16 covers the
    // blanks, the equals sign, the quotes, the newline and the terminator, 7 bytes in all.
    size_t size = strlen(value) * 2 + strlen(key) + 16;
    std::string line(size, 0);
    if (!ra_curl_line(key, value, &line[0], size)) return false;
    config += line.c_str();
    wipe(&line[0], line.size());
    return true;
}

// Each "HTTP/" line overwrites the one before, so the last status wins. A dump can hold several,
// for example an interim "HTTP/1.1 100 Continue" before "HTTP/1.1 200 OK"; the result is then 200.
// A missing file, or one with no such line, gives -2, which unreachable() takes as no reply.
int read_status(const char *path) {
    int status = -2;
    FILE *f = fopen(path, "rb");
    if (!f) return status;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "HTTP/", 5) != 0) continue;
        const char *blank = strchr(line, ' ');
        if (blank) status = atoi(blank + 1);
    }
    fclose(f);
    return status;
}

// Runs curl once and waits for it, so it blocks for as long as the request takes; only the worker
// calls it. A reply with `came` false means that curl was not found or not started, or that the
// request couldn't be written as configuration.
Reply http_request(const rc_api_request_t &request, const char *cache_name) {
    Reply reply;
    char curl[1024];
    if (!find_curl(curl, sizeof curl)) return reply;
    char folder[1100];
    cache_folder(folder, sizeof folder);
    // The result is ignored because the folder normally exists already; if it can't be made, no
    // header file appears and the status stays -2.
    mkdir(folder, 0755);
    int n = ++s_request_number;
    char headers[1200], errors[1200];
    snprintf(headers, sizeof headers, "%s/ra%d.headers", folder, n);
    snprintf(errors, sizeof errors, "%s/retroachievements.log", folder);

    std::string agent;
    {
        // The agent is copied out so that the lock isn't held while curl runs, which would stall
        // the public calls for up to 30 seconds.
        std::lock_guard<std::mutex> hold(s_client.lock);
        agent = s_client.agent;
    }
    // `silent` drops the progress meter, while `show-error` still lets curl print failures, which
    // go to the errors file. The two time limits, in seconds, keep a dead connection from holding
    // the worker for good.
    std::string config = "silent\nshow-error\nmax-time = 30\nconnect-timeout = 10\n";
    bool ok = append_line(config, "user-agent", agent.c_str()) && append_line(config, "url", request.url);
    // Post data makes curl send a POST; a request without it goes out as a GET. `data-raw` sends
    // the text as it stands, where plain `data` would take a leading '@' as a file name.
    if (ok && request.post_data) {
        ok = append_line(config, "data-raw", request.post_data) &&
             append_line(config, "header", "Content-Type: application/x-www-form-urlencoded");
    }
    // The status is read back from this file, because standard output carries the body alone.
    ok = ok && append_line(config, "dump-header", headers);
    if (!ok) {
        rt_log("[retroachievements] a request with a control character in it wasn't sent\n");
        wipe(&config[0], config.size());
        return reply;
    }

    // "-K -" makes curl read its options from standard input. The password and the token thus stay
    // out of the argument list, which other processes can see.
    const char *argv[] = {curl, "-K", "-", nullptr};
    int to = -1, from = -1;
    PlatProc *proc = plat_spawn_piped(argv, errors, &to, &from);
    int code = -1;
    if (proc) {
        // curl reads its whole configuration before it sends anything, so the
        // configuration can go first; the reply is then read to its end before the
        // wait, or a reply larger than the pipe would block both sides.
        plat_write_all(to, config.data(), config.size());
        // curl reads its configuration up to the end of input. Without this close it would keep
        // waiting, and the read loop below would wait for curl.
        close(to);
        char chunk[16384];
        ssize_t got;
        // A read cut short by a signal is tried again; 0 is the end of the reply, and any other
        // error ends it too.
        for (;;) {
            got = read(from, chunk, sizeof chunk);
            if (got > 0) reply.body.append(chunk, (size_t)got);
            else if (got < 0 && errno == EINTR) continue;
            else break;
        }
        close(from);
        code = plat_proc_wait(proc, true);
        reply.came = true;
    }
    wipe(&config[0], config.size());
    reply.status = read_status(headers);
    unlink(headers);
    // Only a full success is cached, so an error page never replaces a good copy that
    // read_cached_sets could use at the next start.
    if (cache_name && !reply.body.empty() && reply.status == 200) {
        char path[1400];
        snprintf(path, sizeof path, "%s/%s", folder, cache_name);
        plat_write_file_atomic(path, reply.body.data(), reply.body.size());
    }
    if (reply.status == -2) rt_log("[retroachievements] no reply from the server (curl %d)\n", code);
    return reply;
}

// The worker answers the two failures differently: after kUnreachable it backs off and tries
// again, while kRefused is an answer that the same request would probably get again.
enum Outcome { kDone = 0, kUnreachable = 1, kRefused = 2 };

// Judges a reply: unreachable, or parsed with the parser's own verdict. `parsed` is
// whether the parser accepted the body; `succeeded` its success flag.
Outcome judge(const Reply &reply, int parsed, const rc_api_response_t &response) {
    // Asked first, since an error page from a gateway also fails to parse and would otherwise pass
    // for a refusal.
    if (unreachable(reply)) return kUnreachable;
    // The three conditions are all needed: the service can answer HTTP 200 with a body whose
    // success flag is false, and that is a refusal.
    if (parsed == RC_OK && response.succeeded && reply.status >= 200 && reply.status < 300) return kDone;
    return kRefused;
}

void reason_of(const rc_api_response_t &response, int parsed, const char *user, char *out, size_t size) {
    // If the body didn't parse, its error text isn't used; the null passed here becomes "no reason
    // given".
    ra_server_reason(parsed == RC_OK ? response.error_message : nullptr, user, out, size);
}

// Logs a refusal with the server's reason; `format` takes the HTTP status and the reason.
void log_refusal(const char *format, const Reply &reply, int parsed, const rc_api_response_t &response,
                 const char *user) {
    char reason[256];
    reason_of(response, parsed, user, reason, sizeof reason);
    rt_log(format, reply.status, reason);
}

// ---- The service's calls ------------------------------------------------------------

bool holds(const uint32_t *ids, int count, uint32_t id) {
    for (int i = 0; i < count; i++)
        if (ids[i] == id) return true;
    return false;
}

// One call of the service: build, send, parse and judge; `then` sees the outcome with
// the parsed reply before it is released. A request that cannot be built is refused.
template <typename Params, typename Response, typename Then>
Outcome service_call(int (*init)(rc_api_request_t *, const Params *), const Params &params,
                     int (*process)(Response *, const char *), void (*destroy)(Response *), const char *cache_name,
                     Then then) {
    rc_api_request_t request;
    // The one way out on which `then` isn't called, as there is no reply to show it.
    if (init(&request, &params) != RC_OK) return kRefused;
    Reply reply = http_request(request, cache_name);
    rc_api_destroy_request(&request);
    // Zeroed before parsing. The parser runs even when no reply came, on an empty body, so `then`
    // and `destroy` get the response in every outcome.
    Response response = {};
    int parsed = process(&response, reply.body.c_str());
    Outcome outcome = judge(reply, parsed, response.response);
    then(outcome, response, reply, parsed);
    destroy(&response);
    return outcome;
}

// The row kept for `id`, or a new one while fewer than kStored are kept; -1 when full.
template <typename Row> int stored_slot(Row *rows, int &count, uint32_t id, bool *fresh) {
    // The caller must hold the client's lock and fill the row at once: a new row has its id set
    // here but nothing else.
    for (int k = 0; k < count; k++) {
        if (rows[k].id != id) continue;
        *fresh = false;
        return k;
    }
    if (count >= kStored) return -1;
    *fresh = true;
    rows[count].id = id;
    return count++;
}

// Adds to what is kept and doesn't clear it, so a set read from the cache is updated row by row
// when the fresh one arrives. Rows are matched by achievement id across both games.
void store_set(const rc_api_fetch_game_data_response_t &set) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    for (unsigned i = 0; i < set.num_achievements; i++) {
        const rc_api_achievement_definition_t &a = set.achievements[i];
        if (a.category != RC_ACHIEVEMENT_CATEGORY_CORE) continue;
        bool fresh = false;
        if (a.definition && a.definition[0]) {
            int k = stored_slot(s_client.texts, s_client.text_count, a.id, &fresh);
            if (k >= 0) {
                // Only a row that was already there owns a text to free.
                if (!fresh) free(s_client.texts[k].text);
                // Copied because the caller destroys the parsed set right after this.
                s_client.texts[k].text = strdup(a.definition);
            }
        }
        // An achievement without a title leaves an earlier name in place.
        if (a.title && a.title[0]) {
            int k = stored_slot(s_client.names, s_client.name_count, a.id, &fresh);
            if (k >= 0) {
                copy_text(s_client.names[k].title, sizeof s_client.names[k].title, a.title);
                copy_text(s_client.names[k].description, sizeof s_client.names[k].description, a.description);
            }
        }
    }
}

// Serves two logins. With a password it is the player's own; without one it renews the kept token,
// and a refusal then sets RA_REFUSED where the first sets RA_LOGGED_OUT. When the service can't be
// reached it leaves the state alone, because the caller decides between giving up and trying
// again.
Outcome login_request(Worker &w, const char *user, const char *password, const char *token) {
    rc_api_login_request_t params = {};
    params.username = user;
    params.password = password;
    params.api_token = password ? nullptr : token;
    rc_api_request_t request;
    char reason[256];
    if (rc_api_init_login_request(&request, &params) != RC_OK) {
        ra_server_reason("the login couldn't be built", user, reason, sizeof reason);
        std::string message = std::string("RetroAchievements turned the login down: ") + reason;
        set_state(password ? RA_LOGGED_OUT : RA_REFUSED, message.c_str());
        return kRefused;
    }
    Reply reply = http_request(request, nullptr);
    // The post data carries the password or the token, so it is wiped before the library frees it.
    if (request.post_data) wipe((void *)request.post_data, strlen(request.post_data));
    rc_api_destroy_request(&request);
    rc_api_login_response_t response = {};
    int parsed = rc_api_process_login_response(&response, reply.body.c_str());
    // The reply carries the token. The response's strings are still used below, so they must be
    // the parser's own copies and not point into this body.
    wipe(&reply.body[0], reply.body.size());
    Outcome outcome = judge(reply, parsed, response.response);
    // A success without a name or a token can't be used for any later call, so it is treated as
    // refused.
    if (outcome == kDone && (!response.username || !response.api_token)) outcome = kRefused;
    if (outcome == kDone) {
        // The name is taken from the reply and not from what was typed, so later requests use the
        // service's own form of it.
        copy_text(w.user, sizeof w.user, response.username);
        copy_text(w.token, sizeof w.token, response.api_token);
        {
            std::lock_guard<std::mutex> hold(s_client.lock);
            copy_text(s_client.status.user, sizeof s_client.status.user, w.user);
            copy_text(s_client.token, sizeof s_client.token, w.token);
            s_client.status.score = (int32_t)response.score;
        }
        // A login by token came from the file, so only a password login writes it.
        if (password) write_login_file(w.user, w.token);
        rt_log("[retroachievements] logged in%s\n", password ? "" : " (the login kept from before)");
        set_state(RA_LOGGED_IN, "Logged in.");
    } else if (outcome == kRefused) {
        reason_of(response.response, parsed, user, reason, sizeof reason);
        rt_log("[retroachievements] the login was turned down (HTTP %d): %s\n", reply.status, reason);
        std::string message = std::string("RetroAchievements turned the login down: ") + reason;
        set_state(password ? RA_LOGGED_OUT : RA_REFUSED, message.c_str());
    }
    if (response.api_token) wipe((void *)response.api_token, strlen(response.api_token));
    rc_api_destroy_login_response(&response);
    return outcome;
}

// Returns how many of our achievements with an id are in the set, and puts in `with_id` how many
// have one at all. If 10 rows have ids and 8 are found, the caller's log line adds that others are
// placed elsewhere.
int ids_placed(int game, const uint32_t *ids, int count, int *with_id) {
    int found = 0;
    *with_id = 0;
    for (int i = 0; i < g_ra_tables.count(game); i++) {
        uint32_t d = ra_achievement_id(game, i);
        if (!d) continue;
        (*with_id)++;
        for (int k = 0; k < count; k++) {
            if (ids[k] == d) {
                found++;
                break;
            }
        }
    }
    return found;
}

Outcome fetch_set(Worker &w, int g) {
    uint32_t game_id = g_ra_tables.ra_game(g);
    rc_api_fetch_game_data_request_t params = {w.user, w.token, game_id};
    rc_api_request_t request;
    // Recording 0 keeps cycle() from asking again, as it fetches only sets still at -1. Our
    // achievements of that game then count as not in the set. An unreachable service leaves -1, so
    // the set is asked for again.
    auto give_up = [&] {
        std::lock_guard<std::mutex> hold(s_client.lock);
        s_client.set_known[g] = 0;
    };
    if (rc_api_init_fetch_game_data_request(&request, &params) != RC_OK) {
        give_up();
        return kRefused;
    }
    char cache_name[64];
    // read_cached_sets builds the same name, so the two must change together.
    snprintf(cache_name, sizeof cache_name, "retroachievements-set-%u.json", game_id);
    Reply reply = http_request(request, cache_name);
    rc_api_destroy_request(&request);
    rc_api_fetch_game_data_response_t set = {};
    int parsed = rc_api_process_fetch_game_data_response(&set, reply.body.c_str());
    Outcome outcome = judge(reply, parsed, set.response);
    if (outcome == kDone) {
        store_set(set);
        // Gathered outside the lock, then copied in one step, so other threads never see a
        // half-filled set.
        uint32_t ids[kSetIds];
        int count = 0;
        unsigned points = 0;
        for (unsigned i = 0; i < set.num_achievements; i++) {
            if (set.achievements[i].category != RC_ACHIEVEMENT_CATEGORY_CORE) continue;
            points += set.achievements[i].points;
            // Points are added up for every core achievement, but at most kSetIds ids are kept,
            // which also bounds the copy below.
            if (count < kSetIds) ids[count++] = set.achievements[i].id;
        }
        {
            std::lock_guard<std::mutex> hold(s_client.lock);
            memcpy(s_client.set_ids[g], ids, sizeof(uint32_t) * (size_t)count);
            s_client.set_known[g] = count;
        }
        int with_id = 0;
        int found = ids_placed(g, ids, count, &with_id);
        rt_log("[retroachievements] the set: game %u, \"%s\", %d achievements, %u points; %d of ours placed in it%s\n",
               set.id, set.title && set.title[0] ? set.title : "?", count, points, found,
               found < with_id ? " (others placed at achievements it doesn't have)" : "");
    } else if (outcome == kRefused) {
        log_refusal("[retroachievements] the set couldn't be read (HTTP %d): %s\n", reply, parsed, set.response, w.user);
        give_up();
    }
    rc_api_destroy_fetch_game_data_response(&set);
    return outcome;
}

// The account's unlocks of the running game's set, asked for after the session opens.
Outcome fetch_unlocks(Worker &w, uint32_t game_id) {
    // The final 0 asks for softcore unlocks, matching the awards, which are sent with the hardcore
    // flag at 0 too.
    rc_api_fetch_user_unlocks_request_t params = {w.user, w.token, game_id, 0};
    return service_call(rc_api_init_fetch_user_unlocks_request, params, rc_api_process_fetch_user_unlocks_response,
                        rc_api_destroy_fetch_user_unlocks_response, nullptr,
                        [&](Outcome outcome, rc_api_fetch_user_unlocks_response_t &unlocks, const Reply &reply, int parsed) {
        if (outcome == kRefused)
            log_refusal("[retroachievements] the session wasn't started (HTTP %d): %s\n", reply, parsed,
                        unlocks.response, w.user);
        if (outcome != kDone) return;
        std::lock_guard<std::mutex> hold(s_client.lock);
        // The list is replaced, not added to: the unlocks belong to one account and one game, and
        // either may have changed since the last session.
        s_client.unlock_count = 0;
        for (unsigned i = 0; i < unlocks.num_achievement_ids && s_client.unlock_count < kUnlocks; i++) {
            uint32_t id = unlocks.achievement_ids[i];
            if (!holds(s_client.unlocks, s_client.unlock_count, id)) s_client.unlocks[s_client.unlock_count++] = id;
        }
        // Gives awards refused in an earlier session another chance in this one.
        s_client.refused_count = 0;
        s_client.status.unlocks_known = 1;
    });
}

Outcome start_session(Worker &w) {
    uint32_t game_id = g_ra_tables.ra_game(ach_game_now());
    rc_api_start_session_request_t params = {w.user, w.token, game_id};
    Outcome outcome = service_call(rc_api_init_start_session_request, params, rc_api_process_start_session_response,
                                   rc_api_destroy_start_session_response, nullptr,
                                   [&](Outcome o, rc_api_start_session_response_t &response, const Reply &reply, int parsed) {
        if (o == kRefused)
            log_refusal("[retroachievements] the session wasn't started (HTTP %d): %s\n", reply, parsed,
                        response.response, w.user);
    });
    // The session counts as open only once the unlocks are known. Without them award_pass would
    // send again what the account already has.
    if (outcome == kDone) outcome = fetch_unlocks(w, game_id);
    if (outcome != kDone) return outcome;
    int have;
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        have = s_client.unlock_count;
        s_client.status.session_open = 1;
    }
    rt_log("[retroachievements] session started: the account has %d of the set's achievements\n", have);
    w.session_open = true;
    // Makes the first ping due in the same cycle that opened the session.
    w.next_ping = 0;
    return kDone;
}

// One award; `age` 0 sends none. 10.6's builder knows no age: it goes on the post
// data by hand as "o", the seconds since the unlock, which the service reads.
Outcome send_award(Worker &w, uint32_t id, int64_t age, const char *title) {
    rc_api_award_achievement_request_t params = {w.user, w.token, id, 0, nullptr};
    rc_api_request_t request;
    if (rc_api_init_award_achievement_request(&request, &params) != RC_OK) return kRefused;
    // The award goes out from this copy because the builder's text belongs to `request` and can't
    // be lengthened in place.
    std::string post = request.post_data ? request.post_data : "";
    // An achievement earned an hour ago adds "&o=3600".
    if (age > 0) post += "&o=" + std::to_string(age);
    // A shallow copy that borrows the URL and points at `post`. Only `request` is destroyed below;
    // destroying `sent` as well would free the same memory twice.
    rc_api_request_t sent = request;
    sent.post_data = post.c_str();
    Reply reply = http_request(sent, nullptr);
    wipe(&post[0], post.size());
    rc_api_destroy_request(&request);
    rc_api_award_achievement_response_t response = {};
    int parsed = rc_api_process_award_achievement_response(&response, reply.body.c_str());
    Outcome outcome = judge(reply, parsed, response.response);
    const char *earlier = age > 0 ? ", earned earlier" : "";
    if (outcome == kDone) {
        std::lock_guard<std::mutex> hold(s_client.lock);
        // Noting the id here makes the next award_pass count it as sent, without asking the
        // service for the list again.
        if (s_client.unlock_count < kUnlocks && !holds(s_client.unlocks, s_client.unlock_count, id))
            s_client.unlocks[s_client.unlock_count++] = id;
        // A score of 0 is taken as not given and leaves the last known one.
        if (response.new_player_score) s_client.status.score = (int32_t)response.new_player_score;
    }
    if (outcome == kDone) rt_log("[retroachievements] sent \"%s\" (set achievement %u%s)\n", title, id, earlier);
    if (outcome == kRefused) {
        char reason[256];
        reason_of(response.response, parsed, w.user, reason, sizeof reason);
        rt_log("[retroachievements] \"%s\" (set achievement %u%s) refused (HTTP %d): %s\n", title, id, earlier,
               reply.status, reason);
    }
    rc_api_destroy_award_achievement_response(&response);
    return outcome;
}

// Counts (and with `send`, sends) the running game's earned achievements; true when
// the service could not be reached.
bool award_pass(Worker &w, bool send) {
    int game = ach_game_now();
    int sent = 0, waiting = 0, not_in_set = 0;
    bool away = false;
    // Wall-clock seconds, since the earned times come from the tables; the worker's own delays use
    // now_ns() instead.
    int64_t now = (int64_t)time(nullptr);
    for (int i = 0; i < g_ra_tables.count(game); i++) {
        int64_t earned = g_ra_tables.earned(game, i);
        if (!earned) continue;
        uint32_t d = ra_achievement_id(game, i);
        bool in_set, unlocked, refused;
        {
            std::lock_guard<std::mutex> hold(s_client.lock);
            int known = s_client.set_known[game ? 1 : 0];
            // While the set is unread, any achievement with an id is taken to be in it. The test
            // for `known` below 0 must come first, as a negative count would find nothing.
            in_set = d != 0 && (known < 0 || holds(s_client.set_ids[game ? 1 : 0], known, d));
            unlocked = holds(s_client.unlocks, s_client.unlock_count, d);
            refused = holds(s_client.refused, s_client.refused_count, d);
        }
        if (!in_set) {
            not_in_set++;
            continue;
        }
        if (unlocked) {
            sent++;
            continue;
        }
        // These are still counted, so the numbers shown stay complete when nothing may be sent.
        // After one failure to reach the service, the rest of the pass only counts and doesn't
        // wait for a timeout on each award.
        if (!send || away || refused) {
            waiting++;
            continue;
        }
        const AchInfo *row = g_ra_tables.info(game, i);
        const char *title = row && row->title ? row->title : "?";
        int64_t age = now - earned;
        // Keeps the age within a signed 32-bit number. Ages up to 10 seconds are sent as fresh:
        // earned 5 seconds ago gives 0, an hour ago gives 3600. A clock set back gives a negative
        // age, which also becomes 0.
        if (age > 2147483647) age = 2147483647;
        if (age <= 10) age = 0;
        Outcome o = send_award(w, d, age, title);
        // A refusal may concern only the age, so the award is tried once more without it before it
        // is written off.
        if (o == kRefused && age > 0) o = send_award(w, d, 0, title);
        if (o == kDone) {
            sent++;
        } else {
            waiting++;
            if (o == kUnreachable) away = true;
            else {
                // Remembered so that the next passes, seconds apart, don't send the same award
                // again.
                std::lock_guard<std::mutex> hold(s_client.lock);
                if (s_client.refused_count < kRefusedMax) s_client.refused[s_client.refused_count++] = d;
            }
        }
    }
    // The three counts are published under one lock, so ra_status never sees a mix of two passes.
    std::lock_guard<std::mutex> hold(s_client.lock);
    s_client.status.sent = sent;
    s_client.status.waiting = waiting;
    s_client.status.not_in_set = not_in_set;
    return away;
}

Outcome ping(Worker &w) {
    char presence[160];
    // Used when the game gives no description of itself, or an empty one.
    if (!game_presence(presence, sizeof presence) || !presence[0]) copy_text(presence, sizeof presence, "In the menus");
    rc_api_ping_request_t params = {w.user, w.token, g_ra_tables.ra_game(ach_game_now()), presence};
    // The reply is of no interest beyond its outcome, so the callback does nothing.
    return service_call(rc_api_init_ping_request, params, rc_api_process_ping_response, rc_api_destroy_ping_response,
                        nullptr, [](Outcome, rc_api_ping_response_t &, const Reply &, int) {});
}

// ---- The worker -----------------------------------------------------------------------

void back_off(Worker &w, uint64_t from) {
    char message[200];
    snprintf(message, sizeof message,
             "RetroAchievements can't be reached right now: trying again in %d s. What's earned meanwhile is sent then.",
             w.backoff);
    // Sets the state through set_state, so callers must not hold the lock here.
    set_state(RA_UNREACHABLE, message);
    rt_log("[retroachievements] the server can't be reached: trying again in %d s\n", w.backoff);
    // The wait counts from `from`, the start of the round, so time already spent on the failed
    // request is part of it.
    w.due = from + (uint64_t)w.backoff * kSecond;
    // Doubled only after the message and `due` have used the present value.
    w.backoff = w.backoff * 2 > 300 ? 300 : w.backoff * 2;
}

// Nothing is sent to the service: only the two flags change, and the next cycle away from the
// start screen opens a new session.
void close_session(Worker &w) {
    w.session_open = false;
    std::lock_guard<std::mutex> hold(s_client.lock);
    s_client.status.session_open = 0;
}

void build_agent() {
    const char *version = rt_version();
    // The agent wants the bare number, so "v1.2" becomes "1.2".
    if (version && version[0] == 'v') version++;
    std::lock_guard<std::mutex> hold(s_client.lock);
    if (s_client.agent[0]) return;
    snprintf(s_client.agent, sizeof s_client.agent,
             "Quillrun2/%s (Linux; x86-64; +https://quillrun2.invalid) rcheevos/%s", version ? version : "0",
             kRcheevosVersion);
}

// Gives ra_definition and ra_names something to answer with before the network has. set_known
// stays at -1, so each set is still fetched afresh.
void read_cached_sets() {
    for (int g = 0; g < 2; g++) {
        char path[1400];
        snprintf(path, sizeof path, "%s/cache/retroachievements-set-%u.json", rt_data_root(), g_ra_tables.ra_game(g));
        std::string body;
        if (!read_file(path, body)) continue;
        rc_api_fetch_game_data_response_t set = {};
        // The id must match the game, or a file holding another game's set would add its texts.
        if (rc_api_process_fetch_game_data_response(&set, body.c_str()) == RC_OK && set.response.succeeded &&
            set.id == g_ra_tables.ra_game(g))
            store_set(set);
        rc_api_destroy_fetch_game_data_response(&set);
    }
}

// One turn of the worker: take what is queued, carry out a logout or login, then, if an account is
// in use and the time has come, do a round of login, sets, session, awards and ping. Each step
// needs those before it, and the first that can't reach the service ends the round.
void cycle(Worker &w) {
    char user[64], password[256];
    bool login, logout, earned;
    int request_number;
    {
        std::unique_lock<std::mutex> hold(s_client.lock);
        // Checked before waiting because a notification sent while the worker was busy is lost;
        // only the flag remains. The wait releases the lock, and waking early does no harm, since
        // the flags are read again below.
        if (!s_client.login_queued && !s_client.logout_queued && !s_client.earned_flag)
            s_client.wake.wait_for(hold, std::chrono::seconds(1));
        // Read under the same lock as the name and password, so the ticket belongs to exactly
        // these.
        request_number = s_client.login_counter;
        login = s_client.login_queued;
        logout = s_client.logout_queued;
        earned = s_client.earned_flag;
        memcpy(user, s_client.queued_user, sizeof user);
        memcpy(password, s_client.queued_password, sizeof password);
        wipe(s_client.queued_password, sizeof s_client.queued_password);
        s_client.login_queued = s_client.logout_queued = s_client.earned_flag = false;
    }
    if (logout) {
        delete_login_file();
        {
            std::lock_guard<std::mutex> hold(s_client.lock);
            wipe(s_client.token, sizeof s_client.token);
            s_client.status.user[0] = 0;
            s_client.status.score = 0;
            s_client.status.session_open = s_client.status.unlocks_known = 0;
            s_client.status.sent = s_client.status.waiting = s_client.status.not_in_set = 0;
            s_client.unlock_count = 0;
            // Written directly: set_state would take the lock already held here and never return.
            s_client.status.state = RA_LOGGED_OUT;
            s_client.status.message[0] = 0;
        }
        wipe(w.token, sizeof w.token);
        w.user[0] = 0;
        rt_log("[retroachievements] logged out\n");
        // Without this, the next account would carry on in the old one's session and skip fetching
        // its own unlocks.
        w.session_open = false;
        w.logged_in = false;
    }
    if (login) {
        set_state(RA_LOGGING_IN, "Logging in...");
        {
            std::lock_guard<std::mutex> hold(s_client.lock);
            // The unlocks kept so far belong to the earlier login, and award_pass would count them
            // as sent for the new one.
            s_client.unlock_count = 0;
            s_client.status.session_open = s_client.status.unlocks_known = 0;
        }
        Outcome o = login_request(w, user, password, nullptr);
        wipe(password, sizeof password);
        // The values that ra_login_outcome returns: 1 for success, -1 for failure. 0 is kept for a
        // login not yet finished.
        int outcome = -1;
        if (o == kDone) {
            w.due = 0;
            w.logged_in = true;
            w.backoff = 30;
            outcome = 1;
        } else if (o == kUnreachable) {
            // No later try follows for this login: the password is wiped and was never stored.
            set_state(RA_LOGGED_OUT, "RetroAchievements couldn't be reached: check the connection and log in again.");
        }
        std::lock_guard<std::mutex> hold(s_client.lock);
        s_client.finished_login = request_number;
        s_client.finished_outcome = outcome;
        // On failure this copies the message that login_request or the branch above has just put
        // in the status.
        copy_text(s_client.finished_message, sizeof s_client.finished_message,
                  outcome == 1 ? "" : s_client.status.message);
        w.session_open = false;
        s_client.status.session_open = 0;
    }
    // The copy at the top is made in every cycle, so it is wiped here for the cycles without a
    // login too.
    wipe(password, sizeof password);
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        if (!s_client.token[0]) return;
        // Happens in the first cycle with a login kept in the file: ra_start fills only the shared
        // record, and the worker takes it over here.
        if (!w.user[0] || !w.token[0]) {
            copy_text(w.user, sizeof w.user, s_client.status.user);
            copy_text(w.token, sizeof w.token, s_client.token);
        }
    }
    uint64_t now = now_ns();
    // A round normally waits until `due`, but a newly earned achievement goes out at once if a
    // session is open. Earned 1 second into the 5-second pause, it doesn't wait for the other 4.
    if (now < w.due && !(earned && w.session_open)) return;
    if (!w.logged_in) {
        Outcome o = login_request(w, w.user, nullptr, w.token);
        if (o == kRefused) {
            // The service no longer accepts the token, so the file goes as well; otherwise each
            // start would try it again.
            delete_login_file();
            std::lock_guard<std::mutex> hold(s_client.lock);
            wipe(s_client.token, sizeof s_client.token);
            wipe(w.token, sizeof w.token);
            return;
        }
        if (o == kUnreachable) {
            // Counts from the planned time, or from now in the first round, where `due` is still
            // 0.
            back_off(w, w.due ? w.due : now);
            return;
        }
        w.logged_in = true;
    }
    // The game's code sets the flag from its own threads: read it as a shared word.
    bool start_screen = __atomic_load_n(&g_start_screen, __ATOMIC_RELAXED) != 0;
    if (start_screen && w.session_open) close_session(w);
    // Taken after the login, so the delays below count from the start of this part of the work.
    uint64_t start = now_ns();
    for (int g = 0; g < 2; g++) {
        int known;
        {
            std::lock_guard<std::mutex> hold(s_client.lock);
            known = s_client.set_known[g];
        }
        // Read or refused earlier in this process: either way it isn't asked for again.
        if (known >= 0) continue;
        if (fetch_set(w, g) == kUnreachable) {
            back_off(w, start);
            return;
        }
    }
    if (!w.session_open && !start_screen) {
        Outcome o = start_session(w);
        if (o == kUnreachable) {
            back_off(w, start);
            return;
        }
        if (o == kRefused) {
            // A refused session is tried again only after 5 minutes. The pass below sends nothing
            // but keeps the counts shown up to date.
            w.due = start + 300 * kSecond;
            award_pass(w, false);
            return;
        }
    }
    // On the start screen the session is closed, so this pass only counts.
    if (award_pass(w, w.session_open)) {
        back_off(w, start);
        return;
    }
    if (w.session_open && start >= w.next_ping) {
        // Moved on before the ping is sent, so a ping that fails isn't repeated at once in the
        // next round; pings stay at least 2 minutes apart within a session.
        w.next_ping = start + 120 * kSecond;
        if (ping(w) == kUnreachable) {
            back_off(w, start);
            return;
        }
    }
    // Reaching this point means that nothing in the round failed for lack of a connection, so the
    // next failure starts again at 30 seconds.
    w.backoff = 30;
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        // Clears the message left by back_off once the service answers again.
        if (s_client.status.state != RA_LOGGED_IN) {
            s_client.status.state = RA_LOGGED_IN;
            copy_text(s_client.status.message, sizeof s_client.status.message, "Logged in.");
        }
    }
    w.due = start + 5 * kSecond;
}

void worker() {
    // Must come before the first request, since http_request copies the agent from the record.
    build_agent();
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        rt_log("[retroachievements] user agent: %s%s\n", s_client.agent,
               test_host() ? " (VXRECOMP_RA_HOST: a test server)" : "");
    }
    read_cached_sets();
    // Zeroed, so `due` is 0 and the first cycle with a login starts work at once.
    Worker w = {};
    w.backoff = 30;
    for (;;) cycle(w);
}

} // namespace

// ---- Pure pieces -------------------------------------------------------------------

void ra_server_reason(const char *error, const char *user, char *out, size_t size) {
    if (!out || !size) return;
    // The reason is held to 255 characters and the terminator, however large the caller's buffer
    // is.
    size_t cap = size < 256 ? size : 256;
    std::string text = error && error[0] ? error : "no reason given";
    if (user && user[0]) {
        size_t from = 0, ulen = strlen(user);
        const std::string with = "your account";
        for (;;) {
            size_t at = text.find(user, from);
            if (at == std::string::npos) break;
            // Stops when the longer text would no longer fit. With the user "player1", "player1
            // not found" has 17 characters and becomes 17 - 7 + 12 = 22, "your account not found".
            if (text.size() - ulen + with.size() >= cap) break;
            text.replace(at, ulen, with);
            // The search goes on behind the inserted words. A user named "account" would otherwise
            // be found inside them again and again.
            from = at + with.size();
        }
    }
    copy_text(out, cap, text.c_str());
}

bool ra_curl_line(const char *key, const char *value, char *out, size_t size) {
    if (!key || !value || !out || !size) return false;
    std::string line = key;
    line += " = \"";
    for (const char *p = value; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // A newline in the value would end the line and let the rest be read as another curl
        // option, so control characters are refused, not escaped.
        if (c < 0x20 || c == 0x7f) return false;
        // Inside curl's quotes these two need a backslash: the value a"b is written as "a\"b".
        if (c == '"' || c == '\\') line += '\\';
        line += (char)c;
    }
    line += "\"\n";
    // An exact fit is refused too, because the terminator needs one more byte. Nothing is written
    // to `out` on failure.
    if (line.size() >= size) {
        wipe(&line[0], line.size());
        return false;
    }
    memcpy(out, line.c_str(), line.size() + 1);
    wipe(&line[0], line.size());
    return true;
}

bool ra_parse_login(const char *text, char *user, size_t user_size, char *token, size_t token_size) {
    char got_user[64] = "", got_token[128] = "";
    const char *p = text ? text : "";
    while (*p) {
        const char *end = p;
        while (*end && *end != '\n') end++;
        char line[300];
        size_t len = (size_t)(end - p);
        // A longer line is cut, leaving one byte for the terminator; the step to the next line
        // still uses the full length.
        if (len > 299) len = 299;
        memcpy(line, p, len);
        line[len] = 0;
        // Also drops the carriage return of a file saved with Windows line ends.
        line[strcspn(line, "\r\n")] = 0;
        // If a key appears twice, the later line wins. Other lines, the comment among them, are
        // ignored.
        if (strncmp(line, "user ", 5) == 0) copy_text(got_user, sizeof got_user, line + 5);
        else if (strncmp(line, "token ", 6) == 0) copy_text(got_token, sizeof got_token, line + 6);
        wipe(line, sizeof line);
        p = *end ? end + 1 : end;
    }
    // A token without its user can't log in, so it is dropped. The result is therefore true only
    // when both were found.
    if (!got_user[0]) wipe(got_token, sizeof got_token);
    copy_text(user, user_size, got_user);
    copy_text(token, token_size, got_token);
    bool ok = got_token[0] != 0;
    wipe(got_token, sizeof got_token);
    return ok;
}

// ---- Public calls ----------------------------------------------------------------------

void ra_start(void) {
    if (s_started.exchange(true)) return;
    // An automated run must not reach a real account, so it needs a test server to go on. The
    // worker isn't started here, and ra_login turns logins down while the state is RA_OFF.
    if ((env_defined("VXRECOMP_INPUT") || env_defined("VXRECOMP_HIDDEN")) && !test_host()) {
        set_state(RA_OFF, "Off in test runs.");
        return;
    }
    char curl[1024];
    if (!find_curl(curl, sizeof curl)) {
        set_state(RA_OFF, "Needs curl, which this system doesn't have.");
        rt_log("[retroachievements] no curl on this system: not available\n");
        return;
    }
    // Set before the worker exists, because the host is one value for the whole process and its
    // first request already needs it.
    if (test_host()) rc_api_set_host(env_text("VXRECOMP_RA_HOST"));
    char path[1200];
    login_path(path, sizeof path);
    std::string text;
    char user[64] = "", token[128] = "";
    // `&&` leaves both buffers empty when the file can't be read, as on a first start.
    bool have = read_file(path, text) && ra_parse_login(text.c_str(), user, sizeof user, token, sizeof token);
    if (!text.empty()) wipe(&text[0], text.size());
    {
        std::lock_guard<std::mutex> hold(s_client.lock);
        copy_text(s_client.status.user, sizeof s_client.status.user, have ? user : "");
        copy_text(s_client.token, sizeof s_client.token, have ? token : "");
        // With a kept login the state says so at once; the worker's first cycle then tries the
        // token.
        s_client.status.state = have ? RA_LOGGING_IN : RA_LOGGED_OUT;
        copy_text(s_client.status.message, sizeof s_client.status.message, have ? "Logging in..." : "");
    }
    wipe(token, sizeof token);
    std::thread(worker).detach();
}

// Only queues the login and returns its ticket for ra_login_outcome; 0 means it wasn't accepted. A
// second call before the worker wakes replaces the first one's name and password.
int ra_login(const char *user, const char *password) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    if (!s_started.load() || s_client.status.state == RA_OFF) return 0;
    copy_text(s_client.queued_user, sizeof s_client.queued_user, user);
    copy_text(s_client.queued_password, sizeof s_client.queued_password, password);
    s_client.login_queued = true;
    s_client.status.state = RA_LOGGING_IN;
    copy_text(s_client.status.message, sizeof s_client.status.message, "Logging in...");
    int n = ++s_client.login_counter;
    s_client.wake.notify_all();
    return n;
}

int ra_login_outcome(int n, char *buffer, size_t size) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    // "At least n" and not "equal to n": if tickets 1 and 2 are queued before the worker looks, it
    // judges only 2, and that result answers both.
    if (n <= 0 || s_client.finished_login < n) return 0;
    if (buffer && size) copy_text(buffer, size, s_client.finished_message);
    return s_client.finished_outcome;
}

void ra_logout(void) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    // The token and the file are removed by the worker, so the status changes a moment after this
    // returns.
    s_client.logout_queued = true;
    s_client.wake.notify_all();
}

void ra_earned(void) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    // Carries no id: award_pass goes through the whole table and finds what is earned but not
    // sent, so several calls may share one pass.
    s_client.earned_flag = true;
    s_client.wake.notify_all();
}

void ra_status(RaStatus *out) {
    if (!out) return;
    std::lock_guard<std::mutex> hold(s_client.lock);
    // Worked out on each read from the token itself, so nothing else has to keep it in step.
    s_client.status.has_token = s_client.token[0] != 0;
    *out = s_client.status;
}

char *ra_definition(uint32_t id) {
    std::lock_guard<std::mutex> hold(s_client.lock);
    for (int k = 0; k < s_client.text_count; k++)
        if (s_client.texts[k].id == id) return strdup(s_client.texts[k].text);
    return nullptr;
}

bool ra_names(int game, int i, char *title, size_t title_size, char *description, size_t description_size) {
    uint32_t id = ra_achievement_id(game, i);
    std::lock_guard<std::mutex> hold(s_client.lock);
    // Without an account the service's names aren't used, even when the cache has supplied them.
    if (!s_client.token[0] || !id) return false;
    for (int k = 0; k < s_client.name_count; k++) {
        if (s_client.names[k].id != id) continue;
        // Either output may be null when the caller wants only the other.
        if (title) copy_text(title, title_size, s_client.names[k].title);
        if (description) copy_text(description, description_size, s_client.names[k].description);
        return true;
    }
    return false;
}

uint32_t ra_achievement_id(int game, int i) {
    const AchInfo *row = g_ra_tables.info(game, i);
    if (!row) return 0;
    const char *ids = env_text("VXRECOMP_RA_IDS");
    // For test servers only: a list such as "ab=5,abc=7" puts other ids in place of the table's.
    if (ids && row->id && test_host()) {
        size_t len = strlen(row->id);
        for (const char *p = ids; *p;) {
            const char *end = strchr(p, ',');
            size_t part = end ? (size_t)(end - p) : strlen(p);
            // The '=' right after the name makes the match exact: for "abc", the entry "ab=5"
            // fails the comparison and "abc=7" gives 7. strtoul stops at the comma.
            if (part > len && strncmp(p, row->id, len) == 0 && p[len] == '=') return (uint32_t)strtoul(p + len + 1, nullptr, 10);
            p += part;
            if (*p == ',') p++;
        }
    }
    // 0 means that the achievement has no place in the service's set; callers skip it or count it
    // as not in the set.
    return row->set_id;
}
