// The phone login page on 127.0.0.1: its answers to wrong paths, the page and other
// methods, over-long and unreadable requests, garbled forms, a taken port, a page no
// longer polled, a form from a second device, a login through the client; and the
// ranking of this computer's addresses over a made-up adapter list.
#include "achievements/ra.h"
#include "achievements/ra_phone.h"
#include "http_stub.h"
#include "paths.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <qrcodegen/qrcodegen.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The random source: a counter, so each code's token and key are known to the test.
std::atomic<int> g_draws{0};
// Byte i of draw n is n * 31 + i * 7 + 1, cut to eight bits, so draw 0 starts 1, 8, 15. The tests
// can work out a token or key again from its draw number alone.
bool counted_random(void *buffer, size_t size) {
    int n = g_draws++;
    for (size_t i = 0; i < size; i++) ((uint8_t *)buffer)[i] = (uint8_t)(n * 31 + i * 7 + 1);
    return true;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Base64 with the URL alphabet and no padding, as the token stands in a path. Three bytes give
// four characters and a short last group gives two or three: 16 bytes make 5 x 4 + 2 = 22
// characters.
std::string b64(const uint8_t *d, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)d[i] << 16 | (i + 1 < n ? d[i + 1] << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        if (i + 1 < n) out += kB64[v >> 6 & 63];
        if (i + 2 < n) out += kB64[v & 63];
    }
    return out;
}

// Code k (from 0) took draws 2k (token) and 2k+1 (key).
std::string token_path(int code) {
    uint8_t t[16];
    // Borrows the shared counter to repeat an old draw and then puts it back; otherwise the next
    // code shown would use different draws from the ones the tests count on.
    int saved = g_draws.exchange(2 * code);
    counted_random(t, sizeof t);
    g_draws = saved;
    return "/" + b64(t, sizeof t);
}
// The key has 64 bytes, one for each byte that scrambled() mixes with it.
std::vector<uint8_t> key_of(int code) {
    std::vector<uint8_t> k(64);
    int saved = g_draws.exchange(2 * code + 1);
    counted_random(k.data(), k.size());
    g_draws = saved;
    return k;
}

// Sends `request` from `from` (dotted, on loopback) and reads the whole answer.
std::string talk(const std::string &request, const char *from = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, from, &me.sin_addr);
    bind(fd, (sockaddr *)&me, sizeof me);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)phone_port_now());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string out;
    if (connect(fd, (sockaddr *)&to, sizeof to) == 0) {
        // MSG_NOSIGNAL turns a connection the server has already closed into an error return;
        // without it the signal could end the test process.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Waits up to 100 x 100 ms, about 10 s, for the server to close the connection, which
        // marks the end of the answer. The result is empty when the connection is refused or
        // closed without an answer.
        for (int i = 0; i < 100; i++) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            out.append(chunk, (size_t)n);
        }
    }
    close(fd);
    return out;
}

std::string get(const std::string &method, const std::string &path, const char *from = "127.0.0.1") {
    return talk(method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n", from);
}
// Sends the header name in lower case; header names ignore case in HTTP, so the page has to accept
// this spelling.
std::string post(const std::string &path, const std::string &body, const char *from = "127.0.0.1") {
    return talk("POST " + path + " HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                from);
}

// Does what the page in the phone's browser would do: pads the password with zeros to 64 bytes,
// XORs it with the code's key and writes hex. The text is 128 digits for any password, so its
// length does not show the password's.
std::string scrambled(const std::string &password, const std::vector<uint8_t> &key) {
    std::string hex;
    char two[3];
    for (int i = 0; i < 64; i++) {
        uint8_t c = (uint8_t)((i < (int)password.size() ? (uint8_t)password[i] : 0) ^ key[i]);
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// Runs the page for one test, with a background thread in the place of the screen that keeps
// asking for the status. The page closes when nobody polls it, so without the thread a slow test
// could lose it halfway.
class PhoneLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VXRECOMP_RA_HOST", "http://127.0.0.1:9", 1);
        g_phone_random = counted_random;
        // Between 46000 and 55999 by process id, so test programs running side by side rarely want
        // the same port.
        g_phone_port = 46000 + getpid() % 10000;
        polling_ = std::thread([this] {
            while (!stop_polling_) {
                // Null asks for no status; the call itself is what keeps the page up.
                if (poll_) ra_phone_status(nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void TearDown() override {
        // The order matters: the page is stopped and seen to be gone while polling goes on, then
        // the thread is told to end and joined. Destroying a thread that was not joined would end
        // the program.
        ra_phone_stop();
        wait_for([](const PhoneStatus &s) { return s.qr_size == 0; });
        stop_polling_ = true;
        polling_.join();
    }
    // Each try reads the status, which also counts as a poll; StopsWhenNoLongerPolled therefore
    // sleeps instead of waiting here.
    bool wait_for(const std::function<bool(const PhoneStatus &)> &done) {
        return wait_until([&] {
            PhoneStatus s;
            ra_phone_status(&s);
            return done(s);
        }, 10000);
    }
    void start() {
        ra_phone_start();
        // The code and the port are set up in the background after ra_phone_start returns; a
        // request sent before both exist would find no page.
        ASSERT_TRUE(wait_for([](const PhoneStatus &s) { return s.qr_size > 0 && phone_port_now() != 0; }));
    }
    std::atomic<bool> poll_{true}, stop_polling_{false};
    std::thread polling_;
};

TEST_F(PhoneLogin, AnswersThePageOnlyAtItsPath) {
    start();
    PhoneStatus s;
    ra_phone_status(&s);
    EXPECT_EQ(s.state, PHONE_CODE_SHOWN);
    EXPECT_STREQ(s.address, "127.0.0.1");
    EXPECT_EQ(s.address_number, 1);
    // Leaves a few seconds for starting and drawing the code, as the countdown is already running.
    EXPECT_GT(s.seconds_left, 290);
    EXPECT_EQ(phone_port_now(), g_phone_port);
    // The modules drawn are the code's own.
    for (int y = 0; y < s.qr_size; y++)
        for (int x = 0; x < s.qr_size; x++) ASSERT_EQ(ra_phone_dark(&s, x, y), qrcodegen_getModule(s.qr, x, y));

    std::string wrong = get("GET", "/");
    EXPECT_EQ(wrong.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << wrong;
    EXPECT_NE(wrong.find("Not found\n"), std::string::npos);
    std::string page = get("GET", token_path(0));
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(page.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(page.find("Log in to RetroAchievements"), std::string::npos);
    std::string head = get("HEAD", token_path(0));
    // The path is right, so the method alone is refused; a wrong path would have given 404.
    EXPECT_EQ(head.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << head;
    // A near miss of the token is no better than a wrong path.
    std::string near = token_path(0);
    // Swaps the last character for one that surely differs. For code 0 it is 'g', so 'A' takes its
    // place and the rest of the token stays right.
    near.back() = near.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(get("GET", near).rfind("HTTP/1.1 404", 0), 0u);
}

TEST_F(PhoneLogin, OverLongAndUnreadableRequestsGetNoAnswer) {
    start();
    // No body follows the stated 5000 bytes: the length in the header is enough for the server to
    // drop the request.
    std::string big = "POST " + token_path(0) + " HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
    EXPECT_EQ(talk(big), "");
    testing::internal::CaptureStderr();
    // The length 5 is given because the bytes include a zero, where a plain C string would stop.
    // They are how a browser opens a secure connection, which the log line below has to recognise.
    EXPECT_EQ(talk(std::string("\x16\x03\x01\x00\x10", 5)), "");
    // The server may write its log line after it has closed the connection, so the capture stays
    // on a little longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("a connection that sent no web request (a secure https one: the page is plain http)"),
              std::string::npos)
        << log;
    // The page is still up.
    EXPECT_EQ(get("GET", token_path(0)).rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(PhoneLogin, GarbledFormsBringANewCode) {
    start();
    std::vector<uint8_t> key = key_of(0);
    // Made with the key of code 0 and used again for the later codes. That does no harm, since
    // these forms are turned down for their shape before the password matters.
    std::string good = scrambled("pw", key);
    // Around the one accepted shape of 128 hex digits: one digit short, one too many, one that is
    // not hex, then the user name missing and the user name empty.
    const std::string forms[] = {
        "u=ada&p=" + good.substr(0, 127),
        "u=ada&p=" + good + "0",
        "u=ada&p=" + std::string(127, '0') + "g",
        "p=" + good,
        "u=&p=" + good,
    };
    // Counts the codes used up. Each garbled form costs one, and the next code takes the next two
    // draws, so token_path(code) follows along.
    int code = 0;
    for (const std::string &form : forms) {
        // The page is fetched before the form is sent, as a real phone would do, and this also
        // shows that the new code already works.
        ASSERT_EQ(get("GET", token_path(code)).rfind("HTTP/1.1 200", 0), 0u) << form;
        std::string answer = post(token_path(code), form);
        EXPECT_NE(answer.find("{\"ok\":false,\"msg\":\"That didn't come through whole. Scan the new code on your screen.\"}"),
                  std::string::npos)
            << form << "\n"
            << answer;
        code++;
        // The old code is gone; the new one answers.
        ASSERT_TRUE(wait_for([&](const PhoneStatus &) { return get("GET", token_path(code - 1)).rfind("HTTP/1.1 404", 0) == 0; }));
    }
}

TEST_F(PhoneLogin, FormFromAnotherDeviceIsRefused) {
    start();
    ASSERT_EQ(get("GET", token_path(0)).rfind("HTTP/1.1 200", 0), 0u);
    // Token and key are both right; only the sending address differs from the one that fetched the
    // page.
    std::string answer = post(token_path(0), "u=ada&p=" + scrambled("pw", key_of(0)), "127.0.0.2");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << answer;
    PhoneStatus s;
    ra_phone_status(&s);
    // The refused form must not use up the code, or another device on the network could keep the
    // real phone from logging in.
    EXPECT_EQ(s.state, PHONE_CODE_SHOWN);
}

TEST_F(PhoneLogin, TakenPortMovesToAnother) {
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)g_phone_port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Holds the wanted port before the page starts, so the page has to find another; the phone
    // still gets there because the code carries the address in use.
    ASSERT_EQ(bind(blocker, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    start();
    EXPECT_NE(phone_port_now(), g_phone_port);
    EXPECT_EQ(get("GET", token_path(0)).rfind("HTTP/1.1 200", 0), 0u);
    close(blocker);
}

TEST_F(PhoneLogin, StopsWhenNoLongerPolled) {
    start();
    // Stops the background thread's polls. Nothing may ask for the status during the sleep, since
    // that would keep the page open.
    poll_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3800));
    PhoneStatus s;
    // This is a poll as well, but it comes after the page has closed and must not bring it back.
    ra_phone_status(&s);
    EXPECT_EQ(s.state, PHONE_IDLE);
    EXPECT_EQ(s.qr_size, 0);
    EXPECT_EQ(phone_port_now(), 0);
}

TEST_F(PhoneLogin, LoginThroughTheClient) {
    // Has a letter of two UTF-8 bytes, a space and a quote, so a step that drops or doubles an
    // encoding would change what the service receives.
    std::string typed = "p\xc3\xa4ss w\"rd";
    // Stands in for the service: a login request gets a success answer and other requests get a
    // 404.
    HttpStub service([](const HttpRequest &r) {
        if (r.body.find("r=login") != std::string::npos)
            return HttpAnswer{200, R"({"Success":true,"User":"Ada","Token":"tok","Score":1,"Messages":0})"};
        return HttpAnswer{404, R"({"Success":false,"Error":"no"})"};
    });
    TempDir dir;
    setenv("VXRECOMP_DATA_ROOT", dir.path().c_str(), 1);
    // Replaces the host from SetUp, and comes before ra_start so that the client logs in at the
    // stub.
    setenv("VXRECOMP_RA_HOST", service.host().c_str(), 1);
    rt_paths_init();
    ra_start();
    start();
    ASSERT_EQ(get("GET", token_path(0)).rfind("HTTP/1.1 200", 0), 0u);
    std::string answer = post(token_path(0), "u=Ada&p=" + scrambled(typed, key_of(0)));
    EXPECT_NE(answer.find("{\"ok\":true,"), std::string::npos) << answer;
    // Both are needed: the login has gone through and the code has been taken off the screen.
    ASSERT_TRUE(wait_for([](const PhoneStatus &s) { return s.state == PHONE_LOGGED_IN && s.qr_size == 0; }));
    PhoneStatus s;
    ra_phone_status(&s);
    EXPECT_EQ(s.logins, 1);
    // The service got the password as it was typed (form-encoded).
    EXPECT_EQ(service.count("p=p%c3%a4ss+w%22rd"), 1) << (service.requests().empty() ? "" : service.requests()[0].body);
}

// ---- The address ranking ----------------------------------------------------------------

uint32_t ip(const char *dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

TEST(PhoneAddresses, RankedForAPhoneOnTheSameNetwork) {
    const PhoneAdapter adapters[] = {
        {"docker0", ip("172.17.0.1"), true, 1, false},
        {"wlan0", ip("192.168.1.20"), true, 2, true},
        {"eth0", ip("10.0.0.5"), true, 1, false},
        {"down0", ip("192.168.9.9"), false, 1, true},
        {"lo", ip("127.0.0.1"), true, 3, false},
        {"eth1", ip("169.254.3.3"), true, 1, false},
        {"tailscale0", ip("100.100.1.1"), true, 4, false},
        {"cgnat", ip("100.64.0.7"), true, 0, false},
        {"eth2", ip("10.0.0.5"), true, 1, false},
    };
    uint32_t out[8];
    int n = phone_rank_addresses(adapters, 9, ip("10.0.0.5"), out, 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0], ip("192.168.1.20")); // 3 + 2 + 4
    EXPECT_EQ(out[1], ip("10.0.0.5"));     // 1 + 2, +1 for the route out
    EXPECT_EQ(out[2], ip("100.64.0.7"));   // -2; docker's is dropped as virtual
    // Only virtual adapters: they stay.
    const PhoneAdapter only_virtual[] = {{"virbr0", ip("192.168.122.1"), true, 1, false}};
    // A virtual address is dropped only when a better one exists; a doubtful address beats showing
    // none.
    ASSERT_EQ(phone_rank_addresses(only_virtual, 1, 0, out, 8), 1);
    // Nothing at all: the route out's address, when it passes.
    EXPECT_EQ(phone_rank_addresses(nullptr, 0, ip("192.168.5.5"), out, 8), 1);
    EXPECT_EQ(out[0], ip("192.168.5.5"));
    // The route's address goes through the same checks as the adapters', so loopback is refused
    // and the list stays empty.
    EXPECT_EQ(phone_rank_addresses(nullptr, 0, ip("127.0.0.1"), out, 8), 0);
    // With room for one result the answer is 1, not 3: the return value counts what was written,
    // so a caller can loop over it without reading past out.
    EXPECT_EQ(phone_rank_addresses(adapters, 9, 0, out, 1), 1);
}

} // namespace
