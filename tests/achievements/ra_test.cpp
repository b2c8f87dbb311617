// The RetroAchievements client against a small web server on 127.0.0.1 that answers as
// the service does: logins with a password and with the kept token, refusals, a set
// that is missing, awards with and without their age, the start screen, back-off on a
// test clock; and the pieces with no state (reasons, curl lines, the login file).
#include "achievements/achievements.h"
#include "input/game.h"
#include "achievements/ra.h"
#include "paths.h"
#include "http_stub.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- The game's table as this test sets it ------------------------------------------

namespace {
// Ids 101 and 102 are in the set that set_body() writes and 999 is not, so the third row can be
// counted as not in the set but must not be sent. The titles differ from the set's on purpose of
// comparison: "Old" here is "Set Old" there, which shows where ra_names() got its text.
AchInfo g_rows[3] = {
    {"fresh_one", "Fresh", "earned just now", 0, 5, 101, 0, nullptr, 0, 0},
    {"old_one", "Old", "earned an hour ago", 0, 5, 102, 0, nullptr, 0, 0},
    {"elsewhere", "Elsewhere", "not in the set", 0, 5, 999, 0, nullptr, 0, 0},
};
// Times in seconds since the epoch, with 0 for not earned. The tests store them before start(), so
// the client finds them when it first looks.
std::atomic<int64_t> g_earned[3];
} // namespace

int test_count(int) { return 3; }
// An index outside 0 to 2 gives null here and 0 in test_earned(), so neither reads past its array.
const AchInfo *test_info(int, int i) { return i >= 0 && i < 3 ? &g_rows[i] : nullptr; }
int64_t test_earned(int, int i) { return i >= 0 && i < 3 ? g_earned[i].load() : 0; }
// The running game (the game table's, twd2 by default) has the set.
uint32_t test_ra_game(int game) { return game == ach_game_now() ? 7001 : 0; }

namespace {

// ---- The service's stand-in --------------------------------------------------------------

bool has(const HttpRequest &r, const char *part) { return (r.head + r.body).find(part) != std::string::npos; }

// The score of 50 differs from the 60 in the award reply, so a test can tell from RaStatus which
// reply was taken last. The token is the one kKeptLogin holds.
const char *const kLoginOk = R"({"Success":true,"User":"Ada","Token":"tok123","Score":50,"Messages":0})";
const char *const kSessionOk = R"({"Success":true})";
// With no unlocks reported, the service claims nothing as already awarded, and what the table
// shows as earned still has to be sent.
const char *const kUnlocksNone = R"({"Success":true,"UserUnlocks":[],"GameID":7001,"HardcoreMode":false})";

// The set, with a presence script long enough that the reply outgrows a pipe.
std::string set_body() {
    // 102400 bytes of padding, which puts the whole reply above the 65536 bytes that the password
    // test asks of the cached copy.
    std::string padding(100 * 1024, 'x');
    return std::string(R"({"Success":true,"PatchData":{"ID":7001,"Title":"Demo","ConsoleID":1,"ImageIcon":"/i.png",)") +
           R"("RichPresencePatch":")" + padding + R"(","Achievements":[)" +
           R"({"ID":101,"Title":"Set Fresh","Description":"d1","Flags":3,"Points":5,"MemAddr":"0xH0000=1",)" +
           R"("Author":"a","BadgeName":"1","Created":1,"Modified":1},)" +
           R"({"ID":102,"Title":"Set Old","Description":"d2","Flags":3,"Points":10,"MemAddr":"0xH0001=1",)" +
           R"("Author":"a","BadgeName":"2","Created":1,"Modified":1}],"Leaderboards":[]}})";
}

// A normal service; `tweak` may answer first.
std::function<HttpAnswer(const HttpRequest &)> service(std::function<bool(const HttpRequest &, HttpAnswer &)> tweak = nullptr) {
    // The lambda holds its own copy of `tweak`, so the returned function can outlive this call.
    // Requests are told apart by their r= value, looked for in head and body together, so it
    // doesn't matter which of the two carries the parameters.
    return [tweak](const HttpRequest &r) {
        HttpAnswer a{200, R"({"Success":true})"};
        // An empty std::function tests false, so the default of nullptr goes straight to the
        // normal answers. A tweak that returns true ends the matter with what it put in `a`; one
        // that returns false should leave `a` alone, because a changed status would survive the
        // choice of body below.
        if (tweak && tweak(r, a)) return a;
        if (has(r, "r=login")) a.body = kLoginOk;
        else if (has(r, "r=patch")) a.body = set_body();
        else if (has(r, "r=unlocks")) a.body = kUnlocksNone;
        else if (has(r, "r=awardachievement")) a.body = R"({"Success":true,"Score":60,"AchievementID":1})";
        else a.body = kSessionOk;
        return a;
    };
}

// Nanoseconds, starting at 1000 s. It moves when a test adds to it and at no other time, so waits
// of minutes can be jumped over while real time hardly passes.
std::atomic<uint64_t> g_clock{1000000000000ull};
uint64_t test_clock() { return g_clock.load(); }

// Each test gets its own data folder from this fixture and makes its own HttpStub before calling
// start(). After that the tests poll ra_status() and the stub's request counts, since the client
// works on while the test waits.
class RaClient : public ::testing::Test {
  protected:
    // The order matters: the environment is set before rt_paths_init() so that the paths lead into
    // the temporary folder, and the login file, clock and tables are in place before ra_start(),
    // which goes straight to logging in when it finds a kept token.
    void start(HttpStub &server, const std::string &login_file = "") {
        setenv("VXRECOMP_DATA_ROOT", dir_.path().c_str(), 1);
        setenv("VXRECOMP_RA_HOST", server.host().c_str(), 1);
        rt_paths_init();
        if (!login_file.empty()) write_file(dir_ / "retroachievements.txt", login_file);
        g_ra_now_ns = test_clock;
        g_ra_tables = {test_count, test_info, test_earned, test_ra_game};
        ra_start();
    }
    // Waits (at most 20 s) until `done` holds for the status.
    bool wait_for(const std::function<bool(const RaStatus &)> &done) {
        // Each poll takes a fresh copy of the status, so `done` judges one snapshot and not fields
        // gathered at different moments.
        return wait_until([&] {
            RaStatus s;
            ra_status(&s);
            return done(s);
        });
    }
    // Polling can miss a state that is passed through quickly, so wait for states that last, such
    // as RA_REFUSED or RA_LOGGED_OUT.
    bool wait_state(int state) {
        return wait_for([state](const RaStatus &s) { return s.state == state; });
    }
    TempDir dir_;
};

const char *const kKeptLogin = "# comment\nuser Ada\ntoken tok123\n";

TEST_F(RaClient, PasswordLoginKeepsOnlyTheTokenInAPrivateFile) {
    HttpStub server(service());
    // Capture begins before the client starts, so the checks for password and token at the end
    // cover the log from its first line.
    testing::internal::CaptureStderr();
    start(server);
    RaStatus s;
    ra_status(&s);
    EXPECT_EQ(s.state, RA_LOGGED_OUT);
    // The password is secret"pass\word. The quote and the backslash are the characters that need
    // escaping in a curl line, and they should arrive percent-encoded as %22 and %5c.
    int n = ra_login("Ada", "secret\"pass\\word");
    EXPECT_EQ(n, 1);
    // Filled with "x" so that the empty string expected later must have been written by
    // ra_login_outcome().
    char message[256] = "x";
    // An outcome of 0 means still pending. 400 rounds of 50 ms give the login 20 s, the same limit
    // as wait_for().
    for (int i = 0; i < 400 && ra_login_outcome(n, message, sizeof message) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ra_login_outcome(n, message, sizeof message), 1);
    EXPECT_STREQ(message, "");
    std::string file = read_file(dir_ / "retroachievements.txt");
    EXPECT_NE(file.find("user Ada\n"), std::string::npos);
    EXPECT_NE(file.find("tok123"), std::string::npos);
    EXPECT_EQ(file.find("secret"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "retroachievements.txt").c_str(), &st), 0);
    // The mask drops the file type bits; 0600 lets the owner read and write and gives group and
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_GE(server.count("r=login"), 1);
    // The password reached the service whole, quotes and backslashes included.
    EXPECT_GE(server.count("secret%22pass%5cword"), 1);
    // The login outcome comes before the set is loaded, so the names and conditions below are read
    // after the session has opened.
    ASSERT_TRUE(wait_for([](const RaStatus &s) { return s.session_open; }));
    ra_status(&s);
    EXPECT_EQ(s.state, RA_LOGGED_IN);
    EXPECT_EQ(s.score, 50);
    EXPECT_STREQ(s.user, "Ada");
    // The large set reply arrived whole: its names are kept.
    char title[128], description[256];
    // Index 1 is the row with id 102, so the title must come from the set's entry 102.
    EXPECT_TRUE(ra_names(0, 1, title, sizeof title, description, sizeof description));
    EXPECT_STREQ(title, "Set Old");
    // The text is handed over to the caller, who frees it.
    char *text = ra_definition(101);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "0xH0000=1");
    free(text);
    std::string cached = read_file(dir_ / "cache/retroachievements-set-7001.json");
    EXPECT_GT(cached.size(), (size_t)64 * 1024);

    ra_logout();
    ASSERT_TRUE(wait_state(RA_LOGGED_OUT));
    // Neither the password nor the token reached the log or a file beside the cache.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[retroachievements] logged in\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("tok123"), std::string::npos);
    std::string curl_log = read_file(dir_ / "cache/retroachievements.log");
    EXPECT_EQ(curl_log.find("secret"), std::string::npos);
    // Logging out also forgets the set's names, so the call that succeeded above now fails.
    EXPECT_FALSE(ra_names(0, 1, title, sizeof title, description, sizeof description));
    EXPECT_EQ(read_file(dir_ / "retroachievements.txt"), "");
}

TEST_F(RaClient, KeptTokenLogsInAndARefusedOneIsDropped) {
    HttpStub server(service([](const HttpRequest &r, HttpAnswer &a) {
        if (!has(r, "r=login")) return false;
        // The reason names the user, which lets the message check below show that
        // ra_server_reason() is applied: "Ada" turns into "your account".
        a = {401, R"({"Success":false,"Error":"Invalid token for Ada"})"};
        return true;
    }));
    start(server, kKeptLogin);
    RaStatus s;
    ra_status(&s);
    EXPECT_EQ(s.state, RA_LOGGING_IN);
    EXPECT_TRUE(s.has_token);
    ASSERT_TRUE(wait_state(RA_REFUSED));
    ra_status(&s);
    EXPECT_STREQ(s.message, "RetroAchievements turned the login down: Invalid token for your account");
    EXPECT_FALSE(s.has_token);
    // The refused token is wiped from the file as well as from memory, so a later start would not
    // send it again.
    EXPECT_EQ(read_file(dir_ / "retroachievements.txt"), "");
    EXPECT_GE(server.count("t=tok123"), 1);
}

TEST_F(RaClient, MissingSetIsGivenUpWhileLoggedIn) {
    HttpStub server(service([](const HttpRequest &r, HttpAnswer &a) {
        if (!has(r, "r=patch")) return false;
        // A 404 is final, unlike the 503 in the back-off test: one request for the set and no
        // retry.
        a = {404, R"({"Success":false,"Error":"Unknown game"})"};
        return true;
    }));
    // Row 0 has id 101, which the normal set contains. It can count as not in the set here just
    // because no set was loaded.
    g_earned[0] = (int64_t)time(nullptr);
    start(server, kKeptLogin);
    ASSERT_TRUE(wait_for([](const RaStatus &s) { return s.state == RA_LOGGED_IN && s.session_open; }));
    // With the set given up, what was earned counts as not in it and is never sent.
    ASSERT_TRUE(wait_for([](const RaStatus &s) { return s.not_in_set == 1; }));
    EXPECT_EQ(server.count("r=patch"), 1);
    EXPECT_EQ(server.count("r=awardachievement"), 0);
}

TEST_F(RaClient, AwardsGoWithTheirAgeAndAgainWithoutWhenRefused) {
    HttpStub server(service([](const HttpRequest &r, HttpAnswer &a) {
        // Refuses awards that carry an age (&o=) and lets those without one through to the normal
        // answer, so the same award can succeed on its second try.
        if (has(r, "r=awardachievement") && has(r, "&o=")) {
            a = {400, R"({"Success":false,"Error":"No offsets here"})"};
            return true;
        }
        return false;
    }));
    // Real time, not g_clock: an award's age is measured against the calendar clock, while the
    // test clock serves the client's waits.
    int64_t now = (int64_t)time(nullptr);
    g_earned[0] = now - 2;
    g_earned[1] = now - 3600;
    g_earned[2] = now - 100;
    start(server, kKeptLogin);
    // Two awards are accepted out of three requests: 101 is 2 s old and goes without an age, 102
    // goes with one, is refused, and goes again without. Id 999 is not sent.
    ASSERT_TRUE(wait_for([](const RaStatus &s) { return s.sent == 2; }));
    RaStatus s;
    ra_status(&s);
    EXPECT_EQ(s.not_in_set, 1);
    EXPECT_EQ(s.waiting, 0);
    EXPECT_EQ(s.score, 60);
    int with_age = 0, without = 0;
    for (const HttpRequest &r : server.requests()) {
        if (!has(r, "r=awardachievement")) continue;
        bool aged = has(r, "&o=");
        if (aged) {
            EXPECT_TRUE(has(r, "a=102"));
            size_t at = r.body.find("&o=");
            // The 3 skips "&o=", and atoi stops at the first character that isn't a digit, so
            // further fields after the age do no harm.
            int age = atoi(r.body.c_str() + at + 3);
            EXPECT_GE(age, 3600);
            // The age is worked out when the request is made, so it may exceed 3600 by however
            // long the test took; 100 s leaves room for a slow machine.
            EXPECT_LT(age, 3700);
        }
        (aged ? with_age : without)++;
        EXPECT_FALSE(has(r, "a=999"));
    }
    EXPECT_EQ(with_age, 1);
    // One for 101, and one for the second try of 102.
    EXPECT_EQ(without, 2);
}

TEST_F(RaClient, StartScreenClosesTheSession) {
    HttpStub server(service());
    start(server, kKeptLogin);
    ASSERT_TRUE(wait_for([](const RaStatus &s) { return s.session_open; }));
    __atomic_store_n(&g_start_screen, 1, __ATOMIC_RELAXED);
    // Steps the test clock 6 s on; without this the client's own timing would stand still and it
    // might not look at the start screen again.
    g_clock += 6000000000ull;
    ASSERT_TRUE(wait_for([](const RaStatus &s) { return !s.session_open; }));
    // Both request names are counted, so the check holds whichever of them the client uses to open
    // or keep a session.
    int sessions = server.count("r=postactivity") + server.count("r=startsession");
    g_clock += 6000000000ull;
    // The client needs real time to act on the new clock value; only after such a pause does an
    // unchanged count mean that nothing was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(server.count("r=postactivity") + server.count("r=startsession"), sessions);
    // The flag is global and outlasts the fixture, so it is put back for the tests that follow.
    __atomic_store_n(&g_start_screen, 0, __ATOMIC_RELAXED);
}

TEST_F(RaClient, BackOffDoublesUpToFiveMinutesOnTheTestClock) {
    HttpStub server(service([](const HttpRequest &r, HttpAnswer &a) {
        if (!has(r, "r=patch")) return false;
        a = {503, "busy"};
        return true;
    }));
    start(server, kKeptLogin);
    int fetches = 0;
    // 30 doubles to 60, 120 and 240; the next would be 480 and is held at 300. The second 300
    // shows that it stays there.
    for (int seconds : {30, 60, 120, 240, 300, 300}) {
        std::string want = "trying again in " + std::to_string(seconds) + " s.";
        fetches++;
        // All three must hold in one poll: exactly one more request, the unreachable state, and
        // the message with the new delay. The count alone would rise before the reply has been
        // dealt with.
        ASSERT_TRUE(wait_for([&](const RaStatus &s) {
            return server.count("r=patch") == fetches && s.state == RA_UNREACHABLE &&
                   std::string(s.message).find(want) != std::string::npos;
        })) << seconds;
        // Not yet due: no new request.
        g_clock += (uint64_t)(seconds - 1) * 1000000000ull;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(server.count("r=patch"), fetches);
        g_clock += 1000000000ull;
    }
}

// ---- Pieces with no state ------------------------------------------------------------

TEST(RaPieces, ServerReason) {
    struct Case {
        const char *error, *user, *want;
    } cases[] = {
        {nullptr, "Ada", "no reason given"},
        {"", "Ada", "no reason given"},
        {"Ada is banned, Ada", "Ada", "your account is banned, your account"},
        {"plain", nullptr, "plain"},
    };
    // The third case has the name twice and expects both replaced; a null user leaves the text as
    // it is.
    for (const Case &c : cases) {
        char out[256];
        ra_server_reason(c.error, c.user, out, sizeof out);
        EXPECT_STREQ(out, c.want) << (c.error ? c.error : "(null)");
    }
    // Replacing stops where the result would no longer fit.
    std::string longer(230, 'z');
    longer += " A A A A A A";
    char out[256];
    ra_server_reason(longer.c_str(), "A", out, sizeof out);
    EXPECT_LT(strlen(out), 256u);
    EXPECT_NE(std::string(out).find("your account"), std::string::npos);
    EXPECT_NE(std::string(out).find(" A"), std::string::npos);
}

TEST(RaPieces, CurlLinesEscapeQuotesAndRefuseControlCharacters) {
    char out[128];
    ASSERT_TRUE(ra_curl_line("url", "http://h/\"a\\b", out, sizeof out));
    // The quote and the backslash each gain a backslash, and the value stands in quotes on a line
    // of its own.
    EXPECT_STREQ(out, "url = \"http://h/\\\"a\\\\b\"\n");
    // curl reads its config line by line, so a line break inside a value could begin another
    // option, as "upload-file = x" would. Such values are refused whole, not stripped.
    for (const char *bad : {"http://h/\r\nupload-file = x", "a\nb", "tab\there", "del\x7f"})
        EXPECT_FALSE(ra_curl_line("url", bad, out, sizeof out)) << bad;
    // A line that doesn't fit is refused too; a shortened URL would still look valid to curl.
    EXPECT_FALSE(ra_curl_line("url", "far too long for the buffer", out, 10));
}

TEST(RaPieces, LoginFileReader) {
    struct Case {
        const char *text, *user, *token;
    } cases[] = {
        {"# c\nuser Ada\ntoken abc\n", "Ada", "abc"},
        {"user Ada\r\ntoken abc\r\n", "Ada", "abc"},
        {"token abc\n", "", ""}, // a token without a user is dropped
        {"junk\nuser Bo\nother\n", "Bo", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        char user[64], token[128];
        bool got = ra_parse_login(c.text, user, sizeof user, token, sizeof token);
        // The result tells whether there is a token to log in with. A user alone is kept but gives
        // false, as in the "Bo" case.
        EXPECT_EQ(got, c.token[0] != 0) << c.text;
        EXPECT_STREQ(user, c.user) << c.text;
        EXPECT_STREQ(token, c.token) << c.text;
    }
    // An overlong name is cut to the 63 characters that fit beside the terminator, and the token
    // on the next line is still read.
    std::string long_user = "user " + std::string(100, 'u') + "\ntoken t\n";
    char user[64], token[128];
    EXPECT_TRUE(ra_parse_login(long_user.c_str(), user, sizeof user, token, sizeof token));
    EXPECT_EQ(strlen(user), 63u);
}

} // namespace
