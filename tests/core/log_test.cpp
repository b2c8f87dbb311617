// The session log: whole lines from many threads, rotation and names, the cap, the
// profile path, the hand-over to a restarted copy and the kept fatal text. The log acts
// once per process and takes stderr over, so each start runs in a child of its own.
#include "log.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The child's exit code, or -1 when it did not exit by itself.
int in_child(const std::function<int()> &body) {
    // The child gets a copy of every stdio buffer. Output still pending in the parent would come
    // out a second time, into the child's log, as soon as a body flushes stdout.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips exit handlers, static destructors and the stdio flush, so the test framework
    // does not shut down twice. A body must therefore flush its own stdio output, and it reports
    // through its return value: a gtest failure recorded in the child would stay in the child's
    // memory.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, such as a crash or the alarm in the closed-streams test, gives
    // -1 and so fails every comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Replaces descriptor 2 itself, so both stdio and raw writes land in the file. The tests call it
// before log_start, which makes this file the inherited stderr that the log then mirrors to.
// O_TRUNC gives a repeated attempt an empty file.
void stderr_to(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
}

// Picks by name alone, so a folder with a fitting name is listed too; the rotation test counts on
// that. A missing folder gives an empty list.
std::vector<std::string> session_files(const std::string &dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (auto &e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind("quillrun2_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log")
            names.push_back(n);
    }
    // The date in the name makes alphabetical order run from oldest to newest. Within one second
    // "….log" comes before "…_2.log", because '.' sorts before '_'.
    std::sort(names.begin(), names.end());
    return names;
}

// The only session file in the folder, read whole.
std::string only_log(const std::string &dir) {
    auto names = session_files(dir);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. The next line therefore
    // has to cope with an empty list itself.
    EXPECT_EQ(names.size(), 1u) << dir;
    return names.empty() ? std::string() : read_file(dir + "/" + names[0]);
}

// Splits at "\n"; a stray "\r" before it goes too.
std::vector<std::string> split(const std::string &text, bool crlf) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        std::string line = text.substr(from, at - from);
        if (crlf && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // After the loop `from` stands just past the last "\n", which is the end of the text only if
    // that ends with a line feed or is empty. For "a\nb" it is 2 against a size of 3; the
    // unfinished "b" is reported here and is not among the returned lines.
    EXPECT_EQ(from, text.size()) << "the text ends inside a line";
    return lines;
}

// "[hh:mm:ss.mmm +s.mmm] ": the length of the stamp at the start, or 0.
size_t stamp_length(const std::string &line) {
    // Checks the bounds for each character, so it can be asked about positions past the end of a
    // short line.
    auto digits = [&](size_t at, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (at + i >= line.size() || !isdigit((unsigned char)line[at + i])) return false;
        return true;
    };
    // 22 is the shortest stamp, with a one-digit count of seconds: "[hh:mm:ss.mmm" takes 13
    // characters, " +" two, "s.mmm" five and "] " two. The check also makes the fixed indexes up
    // to 14 valid.
    if (line.size() < 22 || line[0] != '[' || !digits(1, 2) || line[3] != ':' || !digits(4, 2) ||
        line[6] != ':' || !digits(7, 2) || line[9] != '.' || !digits(10, 3) || line[13] != ' ' ||
        line[14] != '+')
        return 0;
    // The seconds after the plus sign may have any number of digits, but at least one. With
    // "+125.007" the loop stops at i = 18, on the dot, and the stamp is 24 characters long.
    size_t i = 15;
    while (i < line.size() && isdigit((unsigned char)line[i]))
        i++;
    // The digits check has to come before compare: it proves that i + 4 is not past the end, where
    // compare would throw.
    if (i == 15 || line[i] != '.' || !digits(i + 1, 3) || line.compare(i + 4, 2, "] ") != 0) return 0;
    return i + 6;
}

// The file's lines without their stamps; a line without a stamp is kept as "!" + line.
std::vector<std::string> texts_of(const std::string &file) {
    std::vector<std::string> texts;
    for (auto &line : split(file, true)) {
        size_t n = stamp_length(line);
        // The "!" lets a test demand that a line was written without a stamp, as happens after a
        // hand-over or a crash, and keeps such a line from passing as a stamped one.
        texts.push_back(n ? line.substr(n) : "!" + line);
    }
    return texts;
}

size_t count_of(const std::vector<std::string> &texts, const std::string &text) {
    return (size_t)std::count(texts.begin(), texts.end(), text);
}

// Gives -1 when the text is missing, and the first position when it occurs more than once.
ptrdiff_t index_of(const std::vector<std::string> &texts, const std::string &text) {
    auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() ? -1 : it - texts.begin();
}

// ---- Whole lines ----------------------------------------------------------------

constexpr int kThreads = 8;
// 8 * 20000 short lines of about 44 bytes, stamp and line end included, make some 7 MB, and the
// long lines add 1.92 MB. Raising either count can reach the 10 MB cap, after which ordinary lines
// are dropped and the test fails.
constexpr int kLinesEach = 20000;
constexpr int kLongLines = 200; // the whole stays below the cap

// One line in ten has 60000 characters, far more than the 4096 bytes Linux writes to a pipe in one
// piece; the others stay just below that. Over 200 lines this makes 20 * 60000 + 180 * 4000 =
// 1920000 bytes.
size_t long_length(int n) {
    return n % 10 == 0 ? 60000 : 4000;
}

// Builds the same text for the same n, so the checker can rebuild it and compare in full. For n =
// 12 the head "[long] 00012 " has 13 characters and 3987 times 'm' follow. Neighbouring lines use
// different letters, so a piece of one inside the other shows up.
std::string long_text(int n) {
    char head[32];
    snprintf(head, sizeof head, "[long] %05d ", n);
    std::string s = head;
    s.append(long_length(n) - s.size(), (char)('a' + n % 26));
    return s;
}

// Every short sequence complete and in order, every long line whole.
void check_whole(const std::vector<std::string> &texts, const char *where) {
    // The sequence number expected next from each thread. Lines of different threads may mix
    // freely, but within one thread a lost, doubled or swapped line no longer matches and counts
    // as broken.
    int next[kThreads] = {};
    int longs = 0, broken = 0;
    for (auto &t : texts) {
        int thread, seq;
        char tail[64];
        if (t.rfind("[long] ", 0) == 0) {
            // Skips the seven characters of "[long] ". One thread writes all long lines, so their
            // numbers must rise by one; after a damaged line `longs` stands still and every later
            // long line counts as broken too.
            int n = atoi(t.c_str() + 7);
            if (n == longs && t == long_text(n))
                longs++;
            else
                broken++;
        } else if (sscanf(t.c_str(), "[t%d] seq %d %63s", &thread, &seq, tail) == 3 && thread >= 0 &&
                   thread < kThreads && seq == next[thread] &&
                   t == "[t" + std::to_string(thread) + "] seq " + std::to_string(seq) + " short") {
            next[thread]++;
        } else if (t.rfind("[exit] the session ended (test) after 0:", 0) != 0) {
            broken++;
        }
    }
    // Checked together with the totals below: no broken line alone would also hold for an empty
    // log, and the totals alone would not notice extra fragments.
    EXPECT_EQ(broken, 0) << where;
    EXPECT_EQ(longs, kLongLines) << where;
    for (int i = 0; i < kThreads; i++)
        EXPECT_EQ(next[i], kLinesEach) << where << " thread " << i;
}

TEST(Log, LinesOfNineThreadsStayWhole) {
    TempDir tmp;
    std::string dir = tmp.path(), logs = dir + "/user/logs", mirror = dir + "/mirror.txt";
    int rc = in_child([&] {
        // A profile path that occurs in none of the lines, so that its replacement cannot alter
        // the texts that are compared.
        setenv("HOME", "/home/nobody-here", 1);
        stderr_to(mirror);
        if (log_start(logs.c_str()) != 0) return 10;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([t] {
                for (int i = 0; i < kLinesEach; i++)
                    rt_log("[t%d] seq %d short\n", t, i);
            });
        threads.emplace_back([] {
            for (int n = 0; n < kLongLines; n++)
                rt_log("%s\n", long_text(n).c_str());
        });
        // All writers must be done before log_finish, or some of their lines could come after the
        // end line or miss the file.
        for (auto &t : threads)
            t.join();
        log_finish("test");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string file = only_log(logs);
    EXPECT_EQ(file.find('\x01'), std::string::npos) << "a sync marker reached the file";
    auto texts = texts_of(file);
    // 160000 short lines, 200 long ones and the end line: 160201.
    EXPECT_EQ(texts.size(), (size_t)(kThreads * kLinesEach + kLongLines + 1));
    check_whole(texts, "file");
    EXPECT_EQ(texts.back().rfind("[exit] the session ended (test) after 0:00:", 0), 0u) << texts.back();
    // The mirror gets the same lines, unstamped, up to the end line.
    check_whole(split(read_file(mirror), false), "mirror");
}

// ---- Names, rotation and the folder ------------------------------------------------

TEST(Log, RotationKeepsTheNewestTen) {
    TempDir tmp;
    std::string dir = tmp.path(), logs = dir + "/user/logs";
    fs::create_directories(logs + "/quillrun2_1999-01-01_00-00-00.log"); // a folder: never counted
    for (int s = 0; s < 11; s++) {
        char name[64];
        snprintf(name, sizeof name, "/quillrun2_2020-01-01_00-00-%02d.log", s);
        // Eleven old files, numbered 00 to 10, are already one more than rotation keeps.
        write_file(logs + name, "old\r\n");
    }
    // Ends in ".log" but lacks the session prefix, so rotation must neither count nor delete it.
    write_file(logs + "/notes.log", "kept");
    // An older naming beside "user": moved in under the date of its last change.
    write_file(dir + "/quill.log", "from before\r\n");
    struct tm when = {};
    // struct tm counts years from 1900 and months from 0, so 121 and 5 mean June 2021, as in the
    // expected name. With tm_isdst at -1 mktime finds out itself whether summer time applies,
    // which keeps the local hour at 8 in any time zone.
    when.tm_year = 2021 - 1900, when.tm_mon = 5, when.tm_mday = 7, when.tm_hour = 8, when.tm_min = 9;
    when.tm_sec = 10, when.tm_isdst = -1;
    // utimensat takes the access time first and the change time second; both are set to the same
    // moment.
    struct timespec times[2] = {{mktime(&when), 0}, {mktime(&when), 0}};
    utimensat(AT_FDCWD, (dir + "/quill.log").c_str(), times, 0);

    std::string made = dir + "/made.txt";
    int rc = in_child([&] {
        if (log_start(logs.c_str()) != 0) return 10;
        char names[16][64];
        int n = log_list(nullptr, names, 16);
        // The exit code is too small to carry text, so the child leaves its path, the number of
        // listed logs and the newest name in a file, one per line.
        write_file(made, std::string(log_path()) + "\n" + std::to_string(n) + "\n" + names[0]);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto names = session_files(logs);
    std::set<std::string> left(names.begin(), names.end());
    EXPECT_EQ(names.size(), 11u); // ten files and the folder
    EXPECT_TRUE(left.count("quillrun2_1999-01-01_00-00-00.log"));
    EXPECT_FALSE(fs::exists(dir + "/quill.log"));
    EXPECT_EQ(read_file(logs + "/quillrun2_2021-06-07_08-09-10.log"), "from before\r\n");
    // The moved one counts with the others, so three of the oldest went.
    for (int s = 0; s < 11; s++) {
        char name[64];
        snprintf(name, sizeof name, "quillrun2_2020-01-01_00-00-%02d.log", s);
        // Eleven old files, the moved one and the new one make 13. Keeping ten removes 00, 01 and
        // 02, which leaves eight old files, the moved one and the new one.
        EXPECT_EQ(left.count(name), s >= 3 ? 1u : 0u) << name;
    }
    EXPECT_TRUE(fs::exists(logs + "/notes.log"));
    std::string report = read_file(made);
    std::string path = report.substr(0, report.find('\n'));
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(logs));
    EXPECT_TRUE(left.count(fs::path(path).filename().string()));
    // The list must hold ten entries, so the folder is not among them, and its first entry must be
    // the file this session writes.
    EXPECT_NE(report.find("\n10\n" + fs::path(path).filename().string()), std::string::npos) << report;
}

TEST(Log, NameSuffixesAndFoldersThatCannotBeMade) {
    struct Case {
        const char *name;
        std::vector<std::string> existing; // suffixes of this second's name made first
        const char *folder;                // below the temporary folder
        const char *suffix;                // of the new file; null: no log file
    };
    // The plain name and "_2" to "_9" are all the names one second offers. With every one taken
    // the start must fail and not reuse a file.
    std::vector<std::string> all = {"", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9"};
    const Case cases[] = {
        {"first of its second", {}, "user/logs", ""},
        {"second start in the same second", {""}, "user/logs", "_2"},
        {"gap in the suffixes", {"", "_2", "_4"}, "user/logs", "_3"},
        {"all nine taken", all, "user/logs", nullptr},
        {"folder under a file", {}, "afile/user/logs", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string dir = tmp.path(), logs = dir + "/" + c.folder, out = dir + "/stderr.txt";
        // A plain file in the place of a parent folder makes creation fail for any user, whereas
        // missing permissions would not stop root.
        write_file(dir + "/afile", "a plain file");
        int rc = 77;
        // Only 77, a second that turned during the attempt, is worth another try; any other result
        // ends the loop at once.
        for (int attempt = 0; attempt < 5 && rc == 77; attempt++) {
            rc = in_child([&] {
                stderr_to(out);
                time_t now = time(nullptr);
                struct tm t;
                localtime_r(&now, &t);
                char base[64];
                strftime(base, sizeof base, "quillrun2_%Y-%m-%d_%H-%M-%S", &t);
                std::error_code ec;
                // The error code overload does not throw, which matters for the case where the
                // folder cannot be made.
                fs::create_directories(logs, ec);
                for (auto &s : c.existing)
                    write_file(logs + "/" + base + s + ".log", "");
                int started = log_start(logs.c_str());
                // The clock is read before and after log_start. If both readings agree, the log
                // chose its name in the second that `base` was built from; otherwise the prepared
                // files prove nothing.
                if (time(nullptr) != now) return 77; // the second turned: try again
                rt_log("[t] the program goes on\n");
                if (!c.suffix) {
                    bool none = started == -1 && log_path()[0] == 0 && !log_active();
                    return none ? 0 : 11;
                }
                std::string want = logs + "/" + base + c.suffix + ".log";
                log_finish("test");
                return started == 0 && want == log_path() ? 0 : 12;
            });
            // Files of the failed attempt must go, or they would stand beside those of the next
            // second.
            if (rc == 77) fs::remove_all(logs);
        }
        EXPECT_EQ(rc, 0);
        // Without a log file stderr is left as it was and still gets the lines.
        if (!c.suffix) {
            EXPECT_EQ(read_file(out), "[t] the program goes on\n");
        }
    }
}

// The program enters its data root after the log starts, and a restarted copy opens
// the handed path from wherever it runs: both paths must be absolute.
TEST(Log, RelativeFolderGivesAnAbsolutePath) {
    TempDir tmp;
    std::string dir = tmp.path();
    int rc = in_child([&] {
        stderr_to(dir + "/stderr.txt");
        if (chdir(dir.c_str()) != 0) return 9;
        if (log_start("data/user/logs") != 0) return 10;
        std::string path = log_path();
        // Both the file path and the folder must already be absolute here, before the child
        // changes its working folder.
        if (path.rfind(dir + "/data/user/logs/quillrun2_", 0) != 0 || log_dir() != dir + "/data/user/logs")
            return 11;
        // Moving away first shows that writing and the hand-over do not depend on the folder the
        // log was started from.
        if (chdir("/") != 0) return 9;
        rt_log("[t] from another folder\n");
        log_before_exec("test");
        const char *env = getenv("QUILL_LOG_FILE");
        return env && path == env ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
    // A handed-over relative path is taken from the folder the copy starts in.
    std::string name = session_files(dir + "/data/user/logs").at(0);
    rc = in_child([&] {
        stderr_to(dir + "/stderr2.txt");
        if (chdir((dir + "/data").c_str()) != 0) return 9;
        setenv("QUILL_LOG_FILE", ("user/logs/" + name).c_str(), 1);
        // The handed path wins over the argument: the next check expects the old file, not one in
        // "elsewhere".
        if (log_start("elsewhere") != 0) return 10;
        if (log_path() != dir + "/data/user/logs/" + name) return 11;
        if (chdir("/") != 0) return 9;
        log_finish("test");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    auto texts = texts_of(read_file(dir + "/data/user/logs/" + name));
    // The line from the other folder, the hand-over note, the note of the restarted copy and the
    // end line.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "[t] from another folder");
    EXPECT_EQ(texts[2], "[log] (the restarted program goes on here)");
}

TEST(Log, ListsSessionLogsNewestFirst) {
    TempDir tmp;
    std::string dir = tmp.path();
    for (const char *n : {"quillrun2_2020-01-01_00-00-01.log", "quillrun2_2020-01-01_00-00-01_2.log",
                          "quillrun2_2022-01-01_00-00-00.log", "quill.log", "quillrun2_x.txt"})
        write_file(dir + "/" + n, "");
    // By its date this folder would be the newest entry, so listing it by mistake would change
    // names[0].
    fs::create_directories(dir + "/quillrun2_2030-01-01_00-00-00.log");
    // The name has 10 + 60 + 4 = 74 characters and does not fit an entry of 64 with its ending
    // zero. It has to be left out, as a shortened name would lead to no file.
    write_file(dir + "/quillrun2_" + std::string(60, '9') + ".log", ""); // past 63 characters
    char names[8][64];
    ASSERT_EQ(log_list(dir.c_str(), names, 8), 3);
    EXPECT_STREQ(names[0], "quillrun2_2022-01-01_00-00-00.log");
    EXPECT_STREQ(names[1], "quillrun2_2020-01-01_00-00-01_2.log");
    EXPECT_STREQ(names[2], "quillrun2_2020-01-01_00-00-01.log");
    // With room for one entry the newest must be returned, not whichever the folder yields first.
    EXPECT_EQ(log_list(dir.c_str(), names, 1), 1);
    EXPECT_STREQ(names[0], "quillrun2_2022-01-01_00-00-00.log");
    EXPECT_EQ(log_list((dir + "/none").c_str(), names, 8), 0);
}

// ---- The cap --------------------------------------------------------------------

const char kNote[] =
    "[log] this session's log reached 10 MB: from here on only errors, crash reports and its last line";

TEST(Log, CapKeepsOnlyErrorsAndStopsBelowTwelveMegabytes) {
    struct Case {
        const char *name;
        size_t handed_size; // a restarted copy's file already this long; 0: a new file
        int ordinary;       // 1000-byte ordinary lines before the probes
    };
    // A new file needs about 10 * 1024 * 1024 / 1024 = 10240 ordinary lines of 1000 characters
    // plus stamp and line end, so 11000 pass the cap. The handed-over file starts 140 bytes below
    // 10 * 1024 * 1024, which shows that its old content counts.
    const Case cases[] = {{"a new file", 0, 11000}, {"a handed-over file near the cap", 10485620, 0}};
    std::string filler(980, 'o');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string dir = tmp.path(), logs = dir + "/user/logs", handed = dir + "/handed.log";
        // The two bytes of the line end are part of the size, so the file is exactly handed_size
        // long and the first line of the child begins at that offset.
        if (c.handed_size) write_file(handed, std::string(c.handed_size - 2, 'h') + "\r\n");
        int rc = in_child([&] {
            stderr_to(dir + "/stderr.txt");
            if (c.handed_size) setenv("QUILL_LOG_FILE", handed.c_str(), 1);
            if (log_start(logs.c_str()) != 0) return 10;
            for (int i = 0; i < c.ordinary; i++)
                rt_log("[t] ordinary %06d %s\n", i, filler.c_str());
            rt_log("[t] an ordinary line after the cap\n");
            // The capital E matters: a line counts as an error whatever the case of the word, as
            // the lower-case ones below do.
            rt_log("[t] an Error after the cap\n");
            // About 3 MB of error lines against the 2 MB left between the cap and the upper limit,
            // so the limit is really reached.
            for (int i = 0; i < 3000; i++)
                rt_log("[t] error %06d %s\n", i, filler.c_str());
            log_finish("test");
            return 0;
        });
        ASSERT_EQ(rc, 0);
        std::string path = c.handed_size ? handed : logs + "/" + session_files(logs).at(0);
        std::string file = read_file(path);
        // 0xBFFFFF is 12 * 1024 * 1024 - 1. The file must not pass it, yet must end within 1100
        // bytes of it, little more than one of these error lines takes.
        EXPECT_LE(file.size(), 0xBFFFFFu);
        EXPECT_GT(file.size(), 0xBFFFFFu - 1100) << "error lines should fill up to the limit";
        auto texts = texts_of(file.substr(c.handed_size));
        ASSERT_EQ(count_of(texts, kNote), 1u);
        ptrdiff_t note = index_of(texts, kNote);
        EXPECT_EQ(count_of(texts, "[t] an ordinary line after the cap"), 0u);
        // The ordinary line was written between the note and this one, so being direct neighbours
        // shows it was dropped and the error was not.
        EXPECT_EQ(index_of(texts, "[t] an Error after the cap"), note + 1);
        // Ordinary lines up to the note are all there and none after it.
        for (ptrdiff_t i = 0; i < (ptrdiff_t)texts.size(); i++) {
            bool ordinary = texts[i].rfind("[t] ordinary ", 0) == 0;
            if (i < note && c.ordinary) {
                // The number starts after the 13 characters of "[t] ordinary " and must equal the
                // line's index, so nothing is missing, doubled or out of order before the note.
                EXPECT_TRUE(ordinary && atoi(texts[i].c_str() + 13) == i) << i;
            }
            if (i > note) {
                EXPECT_FALSE(ordinary) << i;
            }
        }
        if (c.ordinary) {
            EXPECT_GT(note, 10000);
        }
    }
}

// ---- The profile path --------------------------------------------------------------

TEST(Log, ProfilePathIsReplaced) {
    struct Case {
        const char *home;
        std::vector<std::pair<std::string, std::string>> lines; // written, expected in the file
    };
    // Upper and lower case count as equal, as do the two slashes, and slashes at the end of HOME
    // are ignored. The match must end where the folder name ends: ':' and '/' end it, so
    // "a=/home/gamer:/home/gamer/b" changes twice, while '.', '_', '-', a letter or a digit
    // continue another name, which stays.
    const Case cases[] = {
        {"C:\\Users\\gamer",
         {{"C:\\Users\\gamer\\Documents", "$HOME\\Documents"},
          {"c:/users/GAMER/x", "$HOME/x"},
          {"C:\\Users\\gamers", "C:\\Users\\gamers"}}},
        {"/home/gamer//",
         {{"/home/gamer/Documents", "$HOME/Documents"},
          {"at /HOME/Gamer", "at $HOME"},
          {"/home/gamer.old /home/gamer_2 /home/gamer-x /home/gamer9", "/home/gamer.old /home/gamer_2 "
                                                                       "/home/gamer-x /home/gamer9"},
          {"a=/home/gamer:/home/gamer/b", "a=$HOME:$HOME/b"}}},
        {"/ab", {{"/ab/c", "/ab/c"}}}, // shorter than four characters: not replaced
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.home);
        TempDir tmp;
        std::string dir = tmp.path(), logs = dir + "/user/logs", mirror = dir + "/mirror.txt";
        int rc = in_child([&] {
            setenv("HOME", c.home, 1);
            stderr_to(mirror);
            if (log_start(logs.c_str()) != 0) return 10;
            for (auto &l : c.lines)
                rt_log("[t] %s\n", l.first.c_str());
            log_finish("test");
            return 0;
        });
        ASSERT_EQ(rc, 0);
        auto texts = texts_of(only_log(logs));
        auto mirrored = split(read_file(mirror), false);
        ASSERT_EQ(texts.size(), c.lines.size() + 1);
        for (size_t i = 0; i < c.lines.size(); i++) {
            EXPECT_EQ(texts[i], "[t] " + c.lines[i].second);
            EXPECT_EQ(mirrored.at(i), "[t] " + c.lines[i].first) << "the mirror gets the line unchanged";
        }
    }
}

// ---- Hand-over, crash and fatal text ---------------------------------------------------

TEST(Log, RestartedCopyGoesOnInTheSameFile) {
    TempDir tmp;
    std::string dir = tmp.path(), logs = dir + "/user/logs", mirror = dir + "/mirror.txt";
    int rc = in_child([&] {
        stderr_to(mirror);
        if (log_start(logs.c_str()) != 0) return 10;
        rt_log("[a] before the restart\n");
        int handed = log_before_exec("test");
        struct stat a, b;
        // The returned descriptor must be the stderr from before log_start. Equal inode numbers
        // show that it is the mirror file, whatever its descriptor number.
        if (handed < 0 || fstat(handed, &a) != 0 || stat(mirror.c_str(), &b) != 0 || a.st_ino != b.st_ino)
            return 11;
        const char *env = getenv("QUILL_LOG_FILE");
        if (!env || strcmp(env, log_path()) != 0) return 12;
        // After the hand-over no stamp is added any more, which is why this line is expected with
        // a "!" below.
        rt_log("[a] straight into the file\n");
        log_finish("not again"); // finished already: nothing
        return log_before_exec("twice") == -1 ? 0 : 13;
    });
    ASSERT_EQ(rc, 0);
    auto names = session_files(logs);
    ASSERT_EQ(names.size(), 1u);
    std::string path = logs + "/" + names[0];
    rc = in_child([&] {
        // No mirror was handed over: stderr is the log file itself, as the restart leaves it.
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        dup2(fd, 2);
        close(fd);
        setenv("QUILL_LOG_FILE", path.c_str(), 1);
        if (log_start((dir + "/elsewhere/logs").c_str()) != 0) return 10;
        // The variable must be gone once it has been used. Stderr is the log file itself here, so
        // there is no other place that gets the lines.
        if (getenv("QUILL_LOG_FILE") || path != log_path() || log_stderr_elsewhere()) return 11;
        rt_log("[b] after the restart\n");
        log_finish("test");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
    auto texts = texts_of(read_file(path));
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "[a] before the restart");
    EXPECT_EQ(texts[1], "[log] the program starts again (test): its lines go on in this file");
    EXPECT_EQ(texts[2], "![a] straight into the file");
    EXPECT_EQ(texts[3], "[log] (the restarted program goes on here)");
    EXPECT_EQ(texts[4], "[b] after the restart");
    EXPECT_EQ(texts[5].rfind("[exit] the session ended (test) after 0:00:0", 0), 0u) << texts[5];
}

TEST(Log, LastFatalTextAndTheCrashSwitch) {
    TempDir tmp;
    std::string dir = tmp.path(), logs = dir + "/user/logs";
    int rc = in_child([&] {
        setenv("HOME", "/home/gamer", 1);
        stderr_to(dir + "/stderr.txt");
        if (log_start(logs.c_str()) != 0) return 10;
        rt_log("FATAL: the first\n");
        // Goes through stdio and not rt_log, so the log has to find fatal text in whatever reaches
        // stderr. The "\r" and the profile path must not show up in the kept text as written.
        fprintf(stderr, "FATAL: the second in /home/gamer/x\r\n");
        rt_log("FATAL: \n"); // no text: not a fatal line
        rt_log("[t] FATAL: not at the start\n");
        log_crash_sync();
        // The kept text has lost its "FATAL: " prefix, and neither of the two lines after it has
        // replaced it.
        if (strcmp(log_last_fatal(), "the second in $HOME/x") != 0) return 11;
        rt_log("[t] after the crash\n");
        rt_log("FATAL: straight %s\n", std::string(500, 'z').c_str());
        // Kept even when the pump no longer sees the lines, cut to 399 characters.
        if (log_last_fatal() != "straight " + std::string(390, 'z')) return 12;
        // Returns without log_finish, as a crash would, so no end line follows: four lines, the
        // crash note and two direct lines make the seven expected below.
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string file = only_log(logs);
    auto texts = texts_of(file);
    ASSERT_GE(texts.size(), 7u);
    EXPECT_EQ(texts[0], "FATAL: the first");
    EXPECT_EQ(texts[1], "FATAL: the second in $HOME/x");
    EXPECT_EQ(texts[4], "[log] (a crash: from here on written straight to the file)");
    EXPECT_EQ(texts[5], "![t] after the crash");
    // The crash note and what follows go straight in, with plain line feeds.
    EXPECT_NE(file.find("to the file)\n[t] after the crash\nFATAL: straight zzz"), std::string::npos);
}

TEST(Log, WithoutAFileTheFatalTextIsStillKept) {
    TempDir tmp;
    std::string dir = tmp.path();
    write_file(dir + "/afile", "");
    int rc = in_child([&] {
        stderr_to(dir + "/stderr.txt");
        if (log_start((dir + "/afile/logs").c_str()) != -1) return 10;
        rt_log("FATAL: no log here\n");
        rt_log("FATAL: \r\n"); // no text: the kept one stays
        log_crash_sync();
        log_finish("test");
        return strcmp(log_last_fatal(), "no log here") == 0 && log_before_exec("x") == -1 ? 0 : 11;
    });
    ASSERT_EQ(rc, 0);
    // The exact match also shows that log_crash_sync and log_finish add nothing when there is no
    // log file, and that lines pass with their "\r" intact.
    EXPECT_EQ(read_file(dir + "/stderr.txt"), "FATAL: no log here\nFATAL: \r\n");
}

// Fuzz targets switch the log off: only fatal lines still go out, and are kept.
TEST(Log, QuietDropsAllButFatalLines) {
    TempDir tmp;
    std::string dir = tmp.path();
    int rc = in_child([&] {
        stderr_to(dir + "/stderr.txt");
        // There is no log_start in this test: the switch has to work on plain stderr output as
        // well.
        log_quiet(true);
        rt_log("[ipc] a rejected message %d\n", 1);
        rt_log("FATAL: %s\n", "still out");
        log_quiet(false);
        rt_log("[ipc] heard again\n");
        return strcmp(log_last_fatal(), "still out") == 0 ? 0 : 11;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(dir + "/stderr.txt"), "FATAL: still out\n[ipc] heard again\n");
}

// A program started with its standard streams closed: the log file and the pipe must
// not land on descriptors 1 and 2, where the swap would close or overwrite them.
TEST(Log, ClosedStandardStreamsAtTheStart) {
    // POSIX gives out the lowest free descriptor, so each of these sets makes the first files and
    // pipes opened by log_start fall on the closed numbers.
    const std::vector<std::vector<int>> closed = {{2}, {1, 2}, {0, 1, 2}};
    for (const auto &fds : closed) {
        SCOPED_TRACE("closed: " + std::to_string(fds.size()));
        TempDir tmp;
        std::string dir = tmp.path(), logs = dir + "/user/logs";
        int rc = in_child([&] {
            // SIGALRM ends a hanging child, which in_child reports as -1, so the test fails and
            // does not block the whole run.
            alarm(20); // a pump reading the wrong end would hang the writers
            for (int fd : fds)
                close(fd);
            if (log_start(logs.c_str()) != 0) return 10;
            // More than the pipe holds, so that nothing but the pump can take it.
            for (int i = 0; i < 30000; i++)
                rt_log("[t] line %d %s\n", i, std::string(60, 'x').c_str());
            if (fds.size() > 1) {
                printf("[t] stdout goes into the log too\n");
                // The child leaves through _exit, which does not flush, and the text has to be out
                // before log_finish ends the log.
                fflush(stdout);
            }
            log_finish("test");
            return log_stderr_elsewhere() ? 11 : 0;
        });
        ASSERT_EQ(rc, 0);
        bool stdout_closed = fds.size() > 1; // with nowhere else to go, it joins the log
        auto texts = texts_of(only_log(logs));
        // 30000 lines and the end line, plus the printf line where stdout was closed. That one was
        // written after the loop, hence index 30000.
        ASSERT_EQ(texts.size(), stdout_closed ? 30002u : 30001u);
        EXPECT_EQ(texts[29999], "[t] line 29999 " + std::string(60, 'x'));
        if (stdout_closed) {
            EXPECT_EQ(texts[30000], "[t] stdout goes into the log too");
        }
    }
}

TEST(Log, BrokenMirrorIsDroppedAndTheFileGoesOn) {
    TempDir tmp;
    std::string dir = tmp.path(), logs = dir + "/user/logs";
    int rc = in_child([&] {
        int fds[2];
        if (pipe(fds) != 0) return 9;
        dup2(fds[1], 2);
        close(fds[1]);
        // With the last read end closed, writing to the pipe fails with EPIPE and raises SIGPIPE,
        // which kills a process by default. The child has to survive this to return 0.
        close(fds[0]); // nobody reads the inherited stderr any more
        if (log_start(logs.c_str()) != 0 || !log_stderr_elsewhere()) return 10;
        for (int i = 0; i < 100; i++)
            rt_log("[t] line %d\n", i);
        log_finish("test");
        // True right after the start and false here: the mirror was given up along the way, while
        // all 100 lines and the end line still reached the file.
        return log_stderr_elsewhere() ? 11 : 0;
    });
    ASSERT_EQ(rc, 0);
    auto texts = texts_of(only_log(logs));
    ASSERT_EQ(texts.size(), 101u);
    EXPECT_EQ(texts[99], "[t] line 99");
}

} // namespace
