// The updater: the release list walk, the version rule, the download with its size
// and digest checks, the swap of the program's files with its roll-back, and the
// clean-up of the next start.
//
// Only https addresses are fetched (a file:// one only when the release list itself
// was named by VXRECOMP_UPDATE_API, which is how the tests serve one), and every
// address reaches curl after "--". An install moves aside only the names the package
// ships, never the user's data folders, and records what it moved aside in a file
// beside the program, so the clean-up deletes nothing else.
#include "ui/update.h"

#include "env.h"
#include "file_read.h"
#include "log.h"
#include "paths.h"
#include "plat.h"
#include "settings.h"
#include "ui/prime.h"
#include "zip.h"

#include <algorithm>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- What this build is and where it looks --------------------------------------

// The release list of the project's repository (owner and name are placeholders the
// packaging fills in; VXRECOMP_UPDATE_API replaces the whole address).
const char kReleaseList[] = "https://api.github.com/repos/quillrun/quillrun2/releases?per_page=30";
const char kAssetSuffix[] = "-linux.zip";
const char kProgram[] = "quill2recomp";
// Looked for under the program's folder: without it read_release marks a release as not
// installable.
const char kTools[] = "quillgen/quillgen";
const char kMovedList[] = "update-moved-aside.txt";
// Names in the program's folder that hold the user's data, never swapped by a package.
const char *const kUserNames[] = {"user", "extracted", "mods", "cache", "update"};
const int kMaxNames = 128;
const int kCheckTicks = 100; // of 100 ms: how long the new program has to answer --help

// Guards the state, release, progress and text that the worker threads write and the interface
// reads. It isn't recursive, so a holder must not call set_state, program_folder or another
// function that locks it.
std::mutex g_update_lock;
UpdateState g_state;
ReleaseInfo g_release;
float g_progress;
char g_text[300];
bool g_started, g_manual;
bool g_list_overridden; // the last check's list came from VXRECOMP_UPDATE_API
std::string g_program_folder_override;
// Position, counted from 1 in the sorted swap list, of the entry whose placement swap_in makes
// fail; 0 matches no entry.
int g_fail_put;

// Takes the lock itself. A null text keeps the last message, while an empty one clears it.
void set_state(UpdateState s, const char *text) {
    std::lock_guard<std::mutex> lock(g_update_lock);
    g_state = s;
    if (text) snprintf(g_text, sizeof g_text, "%.299s", text);
}

// The test override wins; otherwise the folder is the executable's path cut at its last slash. An
// empty result means unknown, and both the install and the clean-up stop on it.
std::string program_folder() {
    {
        std::lock_guard<std::mutex> lock(g_update_lock);
        if (!g_program_folder_override.empty()) return g_program_folder_override;
    }
    char exe[1100];
    if (!plat_exe_path(exe, sizeof exe)) return "";
    char *slash = strrchr(exe, '/');
    if (!slash) return "";
    *slash = '\0';
    return exe;
}

std::string data_root() {
    std::string r = rt_data_root();
    return r.empty() ? "." : r;
}

// lstat doesn't follow links, so a dangling link counts as present. It still occupies its name and
// has to be moved aside like a file.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool starts_with(const char *text, const char *head) {
    return strncmp(text, head, strlen(head)) == 0;
}

// The schemes curl may use: https, and file for a list the tests serve.
const char *protocols(bool overridden) {
    // In curl's --proto syntax the leading "=" permits just the listed schemes instead of adding
    // them to the defaults.
    return overridden ? "=https,file" : "=https";
}

bool address_allowed(const char *url, bool overridden) {
    return starts_with(url, "https://") || (overridden && starts_with(url, "file://"));
}

// ---- Versions --------------------------------------------------------------------

bool version_of(const char *text, int v[3]) {
    if (*text == 'v' || *text == 'V') text++;
    // All three numbers are required, so "v1.4" is no version. Text after the third is ignored:
    // "v1.4.2-rc1" reads as 1, 4, 2 and compares equal to 1.4.2.
    return sscanf(text, "%d.%d.%d", &v[0], &v[1], &v[2]) == 3;
}

// The first part that differs decides, as numbers: 1.10.0 is higher than 1.9.9. Equal versions
// give false, so the running version is never offered as an update.
bool higher(const int a[3], const int b[3]) {
    for (int i = 0; i < 3; i++)
        if (a[i] != b[i]) return a[i] > b[i];
    return false;
}

const char *current_version() {
    const char *from = env_text("VXRECOMP_UPDATE_FROM");
    return from ? from : rt_version();
}

// ---- The release list -------------------------------------------------------------

// The end of the object that starts at `at` ('{'), one past its '}'; npos when the
// text ends inside it.
size_t object_end(const std::string &t, size_t at) {
    // Braces inside strings must not count, so string state is tracked and a backslash skips the
    // next character, which keeps \" from ending a string. For {"a":"}"} the brace at index 6 is
    // ignored and the result is 9.
    int depth = 0;
    bool in_string = false;
    for (size_t i = at; i < t.size(); i++) {
        char c = t[i];
        if (in_string) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

// The release to read: the highest tagged non-draft object of an array, else the
// whole text.
std::string best_release(const std::string &text) {
    // An answer that is a single object, not an array, is used as it stands.
    if (text.empty() || text[0] != '[') return text;
    std::string best;
    int best_v[3] = {0, 0, 0};
    bool found = false;
    bool in_string = false;
    for (size_t i = 1; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') i++;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        if (c != '{') continue;
        size_t end = object_end(text, i);
        // An object cut off by the end of the text ends the scan; the best complete one before it
        // still counts.
        if (end == std::string::npos) break;
        std::string obj = text.substr(i, end - i);
        // Continues on the closing brace, so the loop's increment steps past the object and the
        // objects nested in it are never taken for releases.
        i = end - 1;
        if (obj.find("\"draft\": true") != std::string::npos || obj.find("\"draft\":true") != std::string::npos)
            continue;
        char tag[64];
        int v[3];
        if (!json_str(obj.c_str(), "tag_name", tag, sizeof tag) || !version_of(tag, v)) continue;
        // The comparison is strict, so of two releases with equal versions the earlier in the list
        // stays.
        if (!found || higher(v, best_v)) {
            found = true;
            memcpy(best_v, v, sizeof v);
            best = obj;
        }
    }
    return found ? best : text;
}

// The position of the next `"key":` at or after `from`; npos when none.
size_t key_at(const std::string &t, const char *key, size_t from) {
    std::string quoted = std::string("\"") + key + "\"";
    // The quoted word counts as a key only when a colon follows, with spaces allowed between. A
    // string value that happens to equal the key is passed over.
    for (size_t p = t.find(quoted, from); p != std::string::npos; p = t.find(quoted, p + 1)) {
        size_t q = p + quoted.size();
        while (q < t.size() && t[q] == ' ') q++;
        if (q < t.size() && t[q] == ':') return p;
    }
    return std::string::npos;
}

// The nearest `"key":` before `before` and not before `after`; npos when none.
size_t key_before(const std::string &t, const char *key, size_t after, size_t before) {
    size_t found = std::string::npos;
    // Walks forward and keeps the last hit, which is the one nearest to `before`.
    for (size_t p = key_at(t, key, after); p != std::string::npos && p < before; p = key_at(t, key, p + 1))
        found = p;
    return found;
}

// Takes the first asset whose address ends in kAssetSuffix and fills in its address, size and
// digest. It reads the size and digest from the text before the address, so it depends on the list
// giving them in that order within an asset.
void read_asset(const std::string &r, ReleaseInfo &rel) {
    size_t previous = 0;
    for (size_t p = key_at(r, "browser_download_url", 0); p != std::string::npos;
         p = key_at(r, "browser_download_url", p + 1)) {
        char url[400];
        const char *after = json_str(r.c_str() + p, "browser_download_url", url, sizeof url);
        size_t n = strlen(url);
        size_t s = strlen(kAssetSuffix);
        // The length test must come before the suffix comparison: the suffix has 10 characters, so
        // n >= 13 keeps url + n - s inside the buffer.
        if (!after || n < 13 || strcmp(url + n - s, kAssetSuffix)) {
            // Moves the lower bound past the rejected asset's address, so its size and digest
            // can't be picked up for the next one.
            previous = p + 1;
            continue;
        }
        snprintf(rel.asset_url, sizeof rel.asset_url, "%s", url);
        // Size and digest belong to this asset: after the previous asset's address.
        size_t k = key_before(r, "size", previous, p);
        // Without a size the field stays 0, which makes fetch skip both the progress figure and
        // the size check.
        if (k != std::string::npos) {
            const char *v = r.c_str() + r.find(':', k) + 1;
            while (*v == ' ') v++;
            rel.asset_size = strtoull(v, nullptr, 10);
        }
        k = key_before(r, "digest", previous, p);
        char digest[80];
        // 71 is the 7 characters of "sha256:" plus 64 hex digits. A digest of another form leaves
        // the field empty, and fetch then has no digest to compare.
        if (k != std::string::npos && json_str(r.c_str() + k, "digest", digest, sizeof digest) &&
            starts_with(digest, "sha256:") && strlen(digest) == 71)
            for (int i = 0; i < 64; i++) rel.asset_sha256[i] = (char)tolower((unsigned char)digest[7 + i]);
        return;
    }
}

void read_notes(const std::string &r, ReleaseInfo &rel) {
    std::vector<char> body(r.size() + 1);
    if (!json_str(r.c_str(), "body", body.data(), body.size())) return;
    const char *line = body.data();
    while (*line && rel.note_count < 8) {
        const char *end = strchr(line, '\n');
        size_t n = end ? (size_t)(end - line) : strlen(line);
        std::string l(line, n);
        // Keeps just the bold lead of a list line: "- **Faster loading.** More text" gives the
        // note "Faster loading" after the trailing dot is trimmed. Other lines are skipped.
        size_t close = l.size() >= 7 && l.compare(0, 4, "- **") == 0 ? l.find("**", 4) : std::string::npos;
        if (close != std::string::npos) {
            std::string note = l.substr(4, close - 4);
            while (!note.empty() && (note.back() == '.' || note.back() == ' ')) note.pop_back();
            snprintf(rel.notes[rel.note_count++], sizeof rel.notes[0], "%s", note.c_str());
        }
        if (!end) break;
        line = end + 1;
    }
}

ReleaseInfo read_release(const std::string &answer, bool overridden, const std::string &program) {
    size_t at = 0;
    // A UTF-8 byte order mark and leading white space are dropped because best_release recognises
    // an array by its very first character.
    if (answer.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    while (at < answer.size() && strchr(" \t\r\n", answer[at])) at++;
    std::string r = best_release(answer.substr(at));
    // Zeroed first, so fields the answer doesn't supply read as empty strings, 0 or false.
    ReleaseInfo rel{};
    json_str(r.c_str(), "tag_name", rel.tag, sizeof rel.tag);
    json_str(r.c_str(), "html_url", rel.page_url, sizeof rel.page_url);
    json_str(r.c_str(), "name", rel.name, sizeof rel.name);
    read_asset(r, rel);
    read_notes(r, rel);
    // A refused address doesn't hide the release: it can still be reported as newer, but it isn't
    // installable.
    bool safe = rel.asset_url[0] && address_allowed(rel.asset_url, overridden);
    if (rel.asset_url[0] && !safe)
        rt_log("[update] the package's address isn't https: it is not installed (%s)\n", rel.asset_url);
    // A packaged install (a folder this user can't write) gets the release page only.
    rel.installable = safe && exists(program + "/" + kTools) && access(program.c_str(), W_OK) == 0;
    return rel;
}

// ---- Children --------------------------------------------------------------------

// Runs a child to its end; -1 when it did not start.
int run(const std::vector<const char *> &argv, const std::string &output, bool append) {
    // Copies the list to append the closing null. The strings themselves are borrowed and must
    // live until the child has ended.
    std::vector<const char *> args = argv;
    args.push_back(nullptr);
    PlatProc *p = plat_spawn(args.data(), output.c_str(), append);
    return p ? plat_proc_wait(p, true) : -1;
}

void check_thread() {
    bool manual;
    {
        std::lock_guard<std::mutex> lock(g_update_lock);
        manual = g_manual;
    }
    // A failed automatic check ends as up to date and a manual one as failed. The reason goes to
    // the state's text and the log either way.
    UpdateState failed = manual ? UPDATE_FAILED : UPDATE_UP_TO_DATE;
    char text[300];
    char curl[1100];
    if (!find_curl(curl, sizeof curl)) {
        set_state(failed, "no curl on this system");
        rt_log("[update] %s\n", "no curl on this system");
        return;
    }
    const char *api = env_text("VXRECOMP_UPDATE_API");
    bool overridden = api != nullptr;
    const char *list = api ? api : kReleaseList;
    {
        // Kept for install_thread, which must judge the package's address by the same rule as the
        // list it came from.
        std::lock_guard<std::mutex> lock(g_update_lock);
        g_list_overridden = overridden;
    }
    if (!address_allowed(list, overridden)) {
        snprintf(text, sizeof text, "the release list's address isn't https (%.200s)", list);
        set_state(failed, text);
        rt_log("[update] %s\n", text);
        return;
    }
    std::string cache = data_root() + "/cache", answer = cache + "/latest_release.json";
    mkdir(cache.c_str(), 0777);
    // The last answer goes first, so a download that writes nothing can't leave an old list to be
    // read as the new one.
    unlink(answer.c_str());
    // -f turns an HTTP error into a non-zero exit code, -L follows redirects, and --proto-redir
    // holds those redirects to the same schemes as the first address. The whole transfer gets 20
    // seconds.
    int code = run({curl, "-fsSL", "--max-time", "20", "--proto", protocols(overridden), "--proto-redir",
                    protocols(overridden), "-H", "Accept: application/vnd.github+json", "-A",
                    "Quillrun2-updater", "-o", answer.c_str(), "--", list},
                   cache + "/update.log", false);
    size_t size = 0;
    char *data = code == 0 ? (char *)file_read_all(answer.c_str(), &size) : nullptr;
    unlink(answer.c_str());
    if (!data) {
        snprintf(text, sizeof text, "couldn't reach GitHub (curl %d)", code);
        set_state(failed, text);
        rt_log("[update] %s\n", text);
        return;
    }
    std::string body(data, size);
    free(data);
    ReleaseInfo rel = read_release(body, overridden, program_folder());
    int tag_v[3], cur_v[3];
    const char *cur = current_version();
    // If either version can't be read, the result is false and the release is reported as up to
    // date rather than offered.
    bool newer = version_of(rel.tag, tag_v) && version_of(cur, cur_v) && higher(tag_v, cur_v);
    if (newer)
        snprintf(text, 200, "%s is out (this is %s)%s", rel.tag, cur, rel.installable ? "" : ": the release page has it");
    else
        snprintf(text, 200, "up to date (%s; this is %s)%s", rel.tag, cur, "");
    {
        // Release, state and text change under one lock, so update_state can't return the newer
        // state together with the last check's release.
        std::lock_guard<std::mutex> lock(g_update_lock);
        g_release = rel;
        g_state = newer ? UPDATE_NEWER : UPDATE_UP_TO_DATE;
        snprintf(g_text, sizeof g_text, "%s", text);
    }
    rt_log("[update] %s\n", text);
    // Runs after the lock is released, because update_install_start takes it, and after the state
    // is set, because that function returns unless it finds UPDATE_NEWER.
    if (newer && rel.installable && env_defined("VXRECOMP_UPDATE_AUTO")) update_install_start();
}

// ---- SHA-256 ----------------------------------------------------------------------

struct Sha256 {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t block[64];
    // Bytes waiting in `block`; it stays below 64 between feeds, since a full block is hashed at
    // once.
    size_t used = 0;
    // Counts each byte fed, including the padding, so the message length has to be read before
    // padding begins.
    uint64_t total = 0;
};

const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
uint32_t ror(uint32_t x, int n) {
    return x >> n | x << (32 - n);
}

void sha256_block(Sha256 &s, const uint8_t *p) {
    uint32_t w[64];
    // SHA-256 reads its words with the highest byte first whatever the machine's order: the bytes
    // 61 62 63 80 become 0x61626380.
    for (int i = 0; i < 16; i++) w[i] = (uint32_t)p[4 * i] << 24 | p[4 * i + 1] << 16 | p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3], e = s.h[4], f = s.h[5], g = s.h[6], h = s.h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
        uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each letter takes its neighbour's old value before that neighbour is
        // overwritten, and e needs d before d becomes c. t1 and t2 were computed from the old
        // values beforehand.
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    uint32_t add[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; i++) s.h[i] += add[i];
}

void sha256_feed(Sha256 &s, const uint8_t *p, size_t n) {
    s.total += n;
    while (n) {
        // Fills up the pending block first: with 60 bytes waiting and 10 new ones, 4 complete the
        // block and are hashed, then 6 wait in the next.
        size_t take = std::min(n, sizeof s.block - s.used);
        memcpy(s.block + s.used, p, take);
        s.used += take, p += take, n -= take;
        if (s.used == 64) {
            sha256_block(s, s.block);
            s.used = 0;
        }
    }
}

// The digest of a file in lower-case hex; empty when it can't be read.
std::string sha256_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    Sha256 s;
    std::vector<uint8_t> chunk(65536);
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), f)) > 0) sha256_feed(s, chunk.data(), n);
    // fread returns 0 both at the end of the file and on an error. Without this test the digest of
    // a partly read file would pass as the whole file's.
    bool bad = ferror(f);
    fclose(f);
    if (bad) return "";
    // Taken before the padding, which sha256_feed would add to the total.
    uint64_t bits = s.total * 8;
    uint8_t pad = 0x80, zero = 0;
    // Pads with 0x80 and then zeros until 8 bytes remain for the length. A last block holding 60
    // bytes has no room for it: the zeros fill that block, it is hashed, and they go on to byte 56
    // of another.
    sha256_feed(s, &pad, 1);
    while (s.used != 56) sha256_feed(s, &zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; i++) len[i] = (uint8_t)(bits >> (56 - 8 * i));
    sha256_feed(s, len, 8);
    char hex[65];
    // Each step writes 8 digits and a terminator that the next step overwrites; the last one lands
    // at index 64, so the buffer needs 65 bytes.
    for (int i = 0; i < 8; i++) snprintf(hex + 8 * i, 9, "%08x", s.h[i]);
    return hex;
}

// ---- Install ----------------------------------------------------------------------

// A tag as part of a file name: anything but letters, digits, ".", "-" and "_" becomes
// "_", so a tag from the list can't point the package elsewhere.
std::string file_safe(const char *tag) {
    std::string out;
    for (const char *p = tag; *p; p++)
        out += (isalnum((unsigned char)*p) || *p == '.' || *p == '-' || *p == '_') ? *p : '_';
    return out;
}

bool user_name(const std::string &name) {
    for (const char *u : kUserNames)
        if (name == u) return true;
    // Also left out are the names the updater itself makes. A package entry carrying one would
    // collide with the files moved aside or with their list.
    return name.find(".old-update") != std::string::npos || name == kMovedList;
}

struct Swap {
    // `name` is relative to the program's folder, while `aside` is a full path. With `placed` they
    // record how far the entry got, so the roll-back undoes just the steps that happened.
    std::string name, aside; // aside empty: nothing of that name was there
    bool placed = false;
};

// Moves aside and puts in place; false with the reason. Rolls back itself.
bool swap_in(const std::string &program, const std::string &unpacked, std::vector<Swap> &swaps, std::string &why) {
    char text[600];
    bool ok = true;
    std::string list;
    for (Swap &s : swaps) {
        std::string from = program + "/" + s.name;
        if (!exists(from)) continue;
        s.aside = from + ".old-update";
        // An earlier update's leftover is deleted to free the name. If that fails, a number made
        // from the clock in milliseconds is added; the name still contains ".old-update", which
        // update_cleanup demands before deleting.
        if (exists(s.aside) && !plat_remove_tree(s.aside.c_str())) {
            snprintf(text, sizeof text, "%s.old-update-%u", from.c_str(), (unsigned)(plat_now_ns() / 1000000));
            s.aside = text;
        }
        // The list holds bare names, without the folder, because update_cleanup skips entries with
        // a slash.
        list += s.aside.substr(program.size() + 1) + "\n";
    }
    // Written before anything moves, so a crash mid-way still leaves a list to clean up.
    if (!list.empty()) plat_write_file_atomic((program + "/" + kMovedList).c_str(), list.data(), list.size());
    // Counts the entries tried, including one that fails, since the increment still runs after
    // `ok` turns false. It bounds the roll-back.
    size_t moved = 0;
    for (; moved < swaps.size() && ok; moved++) {
        Swap &s = swaps[moved];
        if (!s.aside.empty() && rename((program + "/" + s.name).c_str(), s.aside.c_str()) != 0) {
            snprintf(text, sizeof text, "%s couldn't be moved aside (%s)", s.name.c_str(), strerror(errno));
            why = text;
            // This entry is still under its own name, so the roll-back must have nothing to move
            // back for it.
            s.aside.clear();
            ok = false;
        }
    }
    // Placing starts after every old entry is out of the way, so a failure while moving aside
    // means no new file has been placed yet.
    for (size_t i = 0; i < swaps.size() && ok; i++) {
        Swap &s = swaps[i];
        int fail = (int)i + 1 == g_fail_put ? EIO : 0;
        if (fail || rename((unpacked + "/" + s.name).c_str(), (program + "/" + s.name).c_str()) != 0) {
            snprintf(text, sizeof text, "%s couldn't be put in place (%s)", s.name.c_str(),
                     strerror(fail ? fail : errno));
            why = text;
            ok = false;
        } else {
            s.placed = true;
        }
    }
    if (ok) return true;
    // For each entry the new file goes back to the unpacked folder first, which frees the name for
    // the old one's return. An entry that wasn't there before ends up absent again.
    for (size_t i = 0; i < moved && i < swaps.size(); i++) {
        Swap &s = swaps[i];
        if (s.placed) rename((program + "/" + s.name).c_str(), (unpacked + "/" + s.name).c_str());
        if (!s.aside.empty()) rename(s.aside.c_str(), (program + "/" + s.name).c_str());
    }
    // With the list gone the next start deletes none of these files, so an old one that couldn't
    // be moved back stays under its aside name.
    unlink((program + "/" + kMovedList).c_str());
    return false;
}

// Downloads, checks and unpacks; false with the reason.
bool fetch(const ReleaseInfo &rel, bool overridden, const std::string &work, const std::string &package,
           const std::string &staging, std::string &why) {
    char text[400], curl[1100];
    if (!find_curl(curl, sizeof curl)) {
        why = "no curl on this system";
        return false;
    }
    if (!address_allowed(rel.asset_url, overridden)) {
        why = "the package's address isn't https";
        return false;
    }
    // Otherwise the size polled below could be that of an earlier download.
    unlink(package.c_str());
    std::string log = data_root() + "/cache/update.log";
    mkdir((data_root() + "/cache").c_str(), 0777);
    const char *argv[] = {curl,   "-fsSL", "--retry",           "2",
                          "--proto", protocols(overridden), "-A", "Quillrun2-updater",
                          "-o",   package.c_str(), "--",    rel.asset_url, nullptr};
    PlatProc *p = plat_spawn(argv, log.c_str(), false);
    if (!p) {
        why = "curl didn't start";
        return false;
    }
    int code;
    // Here -1 means curl is still running. Each 100 ms the size of the partial file is turned into
    // the progress: 30 MB of a listed 40 MB gives 0.75, capped at 1.
    while ((code = plat_proc_wait(p, false)) == -1) {
        struct stat st;
        if (rel.asset_size && stat(package.c_str(), &st) == 0) {
            // Held just for the assignment, not during the sleep, so the interface can read the
            // state while the download runs.
            std::lock_guard<std::mutex> lock(g_update_lock);
            g_progress = std::min(1.0f, (float)((double)st.st_size / (double)rel.asset_size));
        }
        plat_sleep_until_ns(plat_now_ns() + 100000000ull);
    }
    struct stat st;
    if (code != 0 || stat(package.c_str(), &st) != 0) {
        snprintf(text, sizeof text, "the download failed (curl %d)", code);
        why = text;
        return false;
    }
    if (rel.asset_size && (uint64_t)st.st_size != rel.asset_size) {
        snprintf(text, sizeof text, "the download is %lld bytes, not %llu", (long long)st.st_size,
                 (unsigned long long)rel.asset_size);
        why = text;
        return false;
    }
    if (rel.asset_sha256[0]) {
        // A file that can't be read gives an empty digest, which matches no listed one and so
        // fails the check as well.
        std::string digest = sha256_file(package);
        if (digest != rel.asset_sha256) {
            rt_log("[update] the package's SHA-256 is %s, the release lists %s\n", digest.c_str(), rel.asset_sha256);
            why = "the download's SHA-256 digest isn't the release's";
            return false;
        }
    } else {
        rt_log("[update] the release lists no SHA-256 digest for its package: only its size is checked\n");
    }
    set_state(UPDATE_UNPACKING, "");
    // Leftovers in this folder would otherwise be swapped in along with the package's own files.
    plat_remove_tree(staging.c_str());
    mkdir(staging.c_str(), 0777);
    uint32_t files = 0;
    char error[300] = "";
    bool unpacked = zip_extract(package.c_str(), staging.c_str(), &files, error, sizeof error);
    std::string program = staging + "/Quillrun2/" + kProgram;
    if (!unpacked || !exists(program)) {
        snprintf(text, sizeof text, "the download couldn't be unpacked (%s)",
                 unpacked ? "no Quillrun2/quill2recomp in it" : error);
        why = text;
        return false;
    }
    // The new program must start before it replaces the one that does.
    const char *check[] = {program.c_str(), "--help", nullptr};
    PlatProc *child = plat_spawn(check, (work + "/check.log").c_str(), false);
    // Stays -1 when the child doesn't start or is killed after 100 waits of 100 ms, about 10
    // seconds. Both then fail the test below like a non-zero exit code.
    int runs = -1;
    for (int waited = 0; child && (runs = plat_proc_wait(child, false)) == -1; waited++) {
        if (waited == kCheckTicks) {
            plat_proc_kill(child);
            break;
        }
        plat_sleep_until_ns(plat_now_ns() + 100000000ull);
    }
    if (runs != 0) {
        snprintf(text, sizeof text, "the new program doesn't start (%d)", runs);
        why = text;
        return false;
    }
    return true;
}

// Runs fetch, lists the top-level names of the unpacked package and hands them to swap_in.
// Failures leave their reason in `why`, and each path comes down to the one place that publishes
// the final state.
void install_thread() {
    ReleaseInfo rel;
    bool overridden;
    {
        std::lock_guard<std::mutex> lock(g_update_lock);
        // Works from a copy, so the lock isn't held through the download.
        rel = g_release;
        overridden = g_list_overridden;
    }
    std::string program = program_folder(), why;
    bool ok = false;
    if (program.empty()) {
        why = "where Quillrun2 is isn't known";
    } else {
        // Inside the program's folder so that unpacked files and their destinations normally share
        // a file system: rename can't move a file across two.
        std::string work = program + "/update";
        mkdir(work.c_str(), 0777);
        std::string package = work + "/Quillrun2-" + file_safe(rel.tag) + kAssetSuffix;
        std::string staging = work + "/staging", unpacked = staging + "/Quillrun2";
        set_state(UPDATE_DOWNLOADING, "");
        if (fetch(rel, overridden, work, package, staging, why)) {
            std::vector<Swap> swaps;
            DIR *d = opendir(unpacked.c_str());
            if (!d) {
                why = "the unpacked update isn't there";
            } else {
                while (dirent *e = readdir(d)) {
                    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || (int)swaps.size() >= kMaxNames)
                        continue;
                    if (user_name(e->d_name)) {
                        rt_log("[update] %s in the package is left out: the user's data has that name\n", e->d_name);
                        continue;
                    }
                    swaps.push_back({e->d_name, "", false});
                }
                closedir(d);
                // readdir gives no fixed order. Sorting makes the order of the swap, and with it
                // the entry g_fail_put selects, repeatable.
                std::sort(swaps.begin(), swaps.end(), [](const Swap &a, const Swap &b) { return a.name < b.name; });
                ok = swap_in(program, unpacked, swaps, why);
            }
        }
        // Reached on success and failure alike. After a roll-back the staging folder holds the new
        // files again, and they are deleted here.
        plat_remove_tree(staging.c_str());
        unlink(package.c_str());
        unlink((work + "/check.log").c_str());
        // rmdir succeeds only on an empty folder, so anything else in it is kept; update_cleanup
        // removes the rest at the next start.
        rmdir(work.c_str());
    }
    char text[600];
    if (ok)
        snprintf(text, sizeof text, "%s installed: restarting", rel.tag);
    else
        snprintf(text, sizeof text, "the update didn't finish: %s", why.c_str());
    set_state(ok ? UPDATE_INSTALLED : UPDATE_FAILED, text);
    rt_log("[update] %s\n", text);
    if (env_defined("VXRECOMP_UPDATE_AUTO")) {
        // _exit doesn't flush stdio buffers, so the log lines are written out first.
        fflush(nullptr);
        _exit(ok ? 0 : 1);
    }
}

} // namespace

// ---- Interface ----------------------------------------------------------------------

const char *json_str(const char *text, const char *key, char *out, size_t size) {
    // Emptied before anything can fail, so callers may ignore the result and read an empty string
    // when the key is missing or its value is no string.
    if (size) out[0] = '\0';
    if (!text || !key) return nullptr;
    std::string quoted = std::string("\"") + key + "\"";
    const char *p = text;
    for (;;) {
        // Takes the first matching key in text order at whatever nesting depth, so a caller who
        // wants a particular object's key must pass the text from there on.
        p = strstr(p, quoted.c_str());
        if (!p) return nullptr;
        p += quoted.size();
        const char *q = p;
        while (*q == ' ') q++;
        if (*q == ':') {
            p = q + 1;
            break;
        }
    }
    while (*p == ' ') p++;
    if (*p != '"') return nullptr;
    p++;
    size_t n = 0;
    auto put = [&](const char *bytes, size_t k) {
        // One byte is kept for the terminator. With size 4, "abcde" stores a, b and c; d no longer
        // fits and sets n to 4, so e is refused too, and the terminator goes to index 3.
        if (size && n + k <= size - 1) {
            memcpy(out + n, bytes, k);
            n += k;
        } else if (size) {
            n = size; // everything after a dropped byte is dropped too
        }
    };
    while (*p && *p != '"') {
        char c = *p++;
        if (c != '\\') {
            put(&c, 1);
            continue;
        }
        if (!*p) {
            put("\\", 1);
            break;
        }
        char e = *p++;
        if (e == 'n') put("\n", 1);
        else if (e == 'r') put("\r", 1);
        else if (e == 't') put("\t", 1);
        else if (e == 'u') {
            unsigned v = 0;
            bool four = true;
            for (int i = 0; i < 4; i++) {
                // The loop stops at the text's terminator, so an escape cut short isn't read past
                // its end.
                char h = p[i];
                int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                if (!h || d < 0) {
                    four = false;
                    break;
                }
                v = v << 4 | (unsigned)d;
            }
            if (!four) {
                put("u", 1);
                continue;
            }
            p += 4;
            char b[3];
            size_t k;
            if (v < 0x80) b[0] = (char)v, k = 1;
            else if (v < 0x800) b[0] = (char)(0xC0 | v >> 6), b[1] = (char)(0x80 | (v & 0x3F)), k = 2;
            else b[0] = (char)(0xE0 | v >> 12), b[1] = (char)(0x80 | ((v >> 6) & 0x3F)), b[2] = (char)(0x80 | (v & 0x3F)), k = 3;
            // A sequence that does not fit whole is dropped, never cut.
            if (size && n + k <= size - 1) {
                memcpy(out + n, b, k);
                n += k;
            }
        } else {
            put(&e, 1);
        }
    }
    if (size) out[std::min(n, size - 1)] = '\0';
    // Points just past the closing quote, or at the text's terminator when the string is never
    // closed.
    return *p == '"' ? p + 1 : p;
}

bool find_curl(char *out, size_t size) {
    if (size) out[0] = '\0';
    if (!env_text("PATH")) return false; // no PATH, no curl: no built-in fallback here
    return plat_find_program("curl", out, size);
}

// An automatic start is dropped once a check has been started in this run, when the setting is
// off, or in dev mode without a named start version or a quillgen folder beside the program. A
// manual one skips these tests, but neither interrupts a running check or install.
void update_check_start(bool manual) {
    if (!manual) {
        {
            std::lock_guard<std::mutex> lock(g_update_lock);
            if (g_started) return;
        }
        if (!g_settings.check_updates) return;
        if (rt_dev_mode() && !env_nonempty("VXRECOMP_UPDATE_FROM") && !exists(program_folder() + "/quillgen"))
            return;
    }
    std::lock_guard<std::mutex> lock(g_update_lock);
    // Tested and changed under the same lock, so two callers can't both start a worker.
    if (g_state == UPDATE_CHECKING || g_state == UPDATE_DOWNLOADING || g_state == UPDATE_UNPACKING) return;
    g_state = UPDATE_CHECKING;
    g_started = true;
    g_manual = manual;
    try {
        // The new thread's first step is to take this lock, so it waits until this function has
        // returned and released it.
        std::thread(check_thread).detach();
    } catch (...) {
        g_state = UPDATE_IDLE;
    }
}

// Copies everything under one lock, so the values belong together. Null may be passed for whatever
// the caller doesn't want.
UpdateState update_state(ReleaseInfo *out, float *progress, char *text, size_t size) {
    std::lock_guard<std::mutex> lock(g_update_lock);
    if (out) *out = g_release;
    if (progress) *progress = g_progress;
    if (text && size) snprintf(text, size, "%s", g_text);
    return g_state;
}

void update_install_start(void) {
    std::lock_guard<std::mutex> lock(g_update_lock);
    if (g_state != UPDATE_NEWER || !g_release.installable) return;
    // Set before the thread starts, so a second call finds a state other than UPDATE_NEWER and
    // returns.
    g_state = UPDATE_DOWNLOADING;
    g_progress = 0;
    try {
        std::thread(install_thread).detach();
    } catch (...) {
        // No thread could be started, so the offer is restored and the install can be asked for
        // again.
        g_state = UPDATE_NEWER;
    }
}

void update_restart(void) {
    // Output still in stdio buffers would be lost when the process image is replaced.
    fflush(nullptr);
    plat_exec(nullptr);
}

// Deletes the files listed by the last swap and then any work folder an interrupted install left
// behind. It needs no lock of its own, but program_folder takes it.
void update_cleanup(void) {
    std::string program = program_folder();
    if (program.empty()) return;
    std::string list_path = program + "/" + kMovedList;
    size_t size = 0;
    char *list = (char *)file_read_all(list_path.c_str(), &size);
    int deleted = 0;
    if (list) {
        std::string text(list, size);
        free(list);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // The last name may lack its newline; it then runs to the end of the text.
            std::string name = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            // Only a plain name in this folder that this updater made.
            if (name.empty() || name.find('/') != std::string::npos || name.find(".old-update") == std::string::npos ||
                name == "." || name == "..")
                continue;
            // Listed names that don't exist are passed over, as after a crash before they were
            // moved aside.
            if (exists(program + "/" + name) && plat_remove_tree((program + "/" + name).c_str())) deleted++;
        }
        // Removed after the walk: if the walk is cut short, the next start repeats it and skips
        // what is already gone.
        unlink(list_path.c_str());
    }
    if (deleted) rt_log("[update] the previous version's %d files deleted\n", deleted);
    std::string work = program + "/update";
    if (exists(work)) {
        plat_remove_tree(work.c_str());
        rt_log("[update] an unfinished update's files deleted\n");
    }
}

// Null or an empty string goes back to the executable's own folder.
void update_test_program_folder(const char *folder) {
    std::lock_guard<std::mutex> lock(g_update_lock);
    g_program_folder_override = folder ? folder : "";
}

void update_test_fail_put(int n) {
    g_fail_put = n;
}
