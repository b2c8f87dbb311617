// The phone login page.
//
// Index: the record; addresses; the code (token, key, QR); the web server; the thread;
// the public calls.
//
// The page is plain http on the user's own network: the token in its path travels in
// the clear, so the server listens only on the address the code shows, compares the
// token in constant time, and takes the form only from the peer that fetched the page.
// The password itself is scrambled with a key that never crosses the network (it is
// in the address's fragment, which browsers do not send).
#include "achievements/ra_phone.h"

#include "achievements/ra.h"
#include "env.h"
#include "log.h"
#include "plat.h"

#include <qrcodegen/qrcodegen.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Fills the whole buffer or returns false. getrandom may deliver fewer bytes than asked or be
// interrupted by a signal, so the loop goes on from `got` until the count is full; on false the
// buffer may be partly written and must not be used.
bool system_random(void *buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom((char *)buffer + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

} // namespace

// make_code draws both the token and the key through this pointer, so whatever replaces it must
// fill all `size` bytes before it returns true.
bool (*g_phone_random)(void *buffer, size_t size) = system_random;
// The port listen_on tries first, read anew at each call. When it can't be bound, the kernel picks
// another, and phone_port_now gives the one in use.
int g_phone_port = 45371;

namespace {

constexpr uint64_t kMs = 1000000ull;
std::atomic<int> s_port_now{0};
constexpr int kMaxAddresses = 8;

// What the page thread shares with the callers, all of it guarded by `lock`. Callers don't touch
// the thread's Page: they set `stop` or `new_code`, and the thread picks these up on its next
// pass. `running` stays true until finish has let go of the socket, which keeps a second thread
// from starting beside the first.
struct Phone {
    std::mutex lock;
    PhoneStatus status;
    bool running, stop, new_code;
    uint64_t last_poll;
};
// Never destroyed: the detached thread may outlive the process's static destructors.
Phone &s_phone = *new Phone();

// Copies at most size - 1 bytes and ends the text with a zero; a null text gives an empty string,
// and a size of 0 writes nothing.
void copy_text(char *out, size_t size, const char *text) {
    size_t n = 0;
    while (text && n + 1 < size && text[n]) n++;
    if (n) memmove(out, text, n);
    if (size) out[n] = 0;
}

// The writes go through a volatile pointer because the compiler may drop a plain memset of memory
// that isn't read again, which would leave the key or password behind.
void wipe(void *p, size_t n) {
    volatile unsigned char *b = (volatile unsigned char *)p;
    while (n--) *b++ = 0;
}

// ---- Addresses ------------------------------------------------------------------------

// Words that mark an adapter as virtual, anywhere in its name.
const char *const kVirtualWords[] = {
    "vpn", "tap-", "tap ", "tun", "wintun", "wireguard", "nordlynx", "virtual", "hyper-v", "vethernet", "vmware",
    "virtualbox", "vbox", "loopback", "bluetooth", "zerotier", "tailscale", "hamachi", "docker", "wsl", "npcap",
    "pseudo",
};
// Linux's own names of bridges, containers and tunnels, at a name's start.
const char *const kVirtualPrefixes[] = {
    "veth", "virbr", "br-", "vmnet", "lxc", "lxd", "podman", "cni", "flannel", "cali", "wg", "zt", "ppp", "tap", "lo",
};

// Compares a lower-case copy of the name, cut to 63 characters, because both lists are in lower
// case. "docker0" matches a word anywhere in the name; "wg0" matches a prefix. The short prefixes
// are held to the start because they could turn up inside an ordinary name.
bool is_virtual(const char *name) {
    char lower[64];
    size_t n = 0;
    for (; name && name[n] && n + 1 < sizeof lower; n++) lower[n] = (char)tolower((unsigned char)name[n]);
    lower[n] = 0;
    for (const char *word : kVirtualWords)
        if (strstr(lower, word)) return true;
    for (const char *prefix : kVirtualPrefixes)
        if (strncmp(lower, prefix, strlen(prefix)) == 0) return true;
    return false;
}

bool usable(uint32_t a) {
    if (a == 0 || (a >> 24) == 127 || (a >> 16) == 0xA9FE || a > 0xDFFFFFFFu) return false;
    return true;
}

int address_score(uint32_t a) {
    if ((a >> 16) == 0xC0A8) return 3;
    if ((a >> 24) == 10 || (a >> 20) == 0xAC1) return 1;
    if ((a >> 22) == (100u << 2 | 1)) return -2; // 100.64.0.0/10
    return 0;
}

// One distinct address while phone_rank_addresses sorts; adapters that share an address are merged
// into one entry.
struct Ranked {
    uint32_t address;
    int score;
    bool is_virtual;
};

// The address the route out uses: a connected UDP socket's own address (no packet is
// sent); 0 when there is none.
uint32_t route_address() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    // An address reserved for documentation. Connecting a UDP socket just makes the kernel choose
    // a route and with it a local address, so nothing has to answer there.
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    uint32_t out = 0;
    if (connect(fd, (sockaddr *)&to, sizeof to) == 0) {
        sockaddr_in me = {};
        socklen_t len = sizeof me;
        if (getsockname(fd, (sockaddr *)&me, &len) == 0) out = ntohl(me.sin_addr.s_addr);
    }
    close(fd);
    return out;
}

// Reads one decimal number from a small system file; -1 when it can't be opened or doesn't start
// with a number.
int read_number(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    int v = -1;
    if (fscanf(f, "%d", &v) != 1) v = -1;
    fclose(f);
    return v;
}

// Interfaces a default route goes through, from /proc/net/route.
bool has_gateway(const char *name) {
    FILE *f = fopen("/proc/net/route", "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char iface[64];
        unsigned dest = 1, gw = 0;
        // A default route has destination 0; a gateway of 0 means the route has no router behind
        // it. The table's heading line doesn't yield three values, so it is passed over.
        if (sscanf(line, "%63s %x %x", iface, &dest, &gw) == 3 && dest == 0 && gw != 0 && strcmp(iface, name) == 0)
            found = true;
    }
    fclose(f);
    return found;
}

// Collects the IPv4 addresses of up to 64 interfaces and lets phone_rank_addresses choose and
// order them. Returns how many it wrote to `out`, 0 when the list can't be read.
int lan_addresses(uint32_t *out, int max) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    PhoneAdapter adapters[64];
    int n = 0;
    for (ifaddrs *i = list; i && n < 64; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        PhoneAdapter &a = adapters[n++];
        a.name = i->ifa_name;
        a.address = ntohl(((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
        a.up = (i->ifa_flags & IFF_UP) != 0;
        std::string sys = std::string("/sys/class/net/") + i->ifa_name;
        int type = read_number(sys + "/type");
        DIR *wireless = opendir((sys + "/wireless").c_str());
        if (wireless) closedir(wireless);
        // The order matters. Loopback and tunnels come first because the ranking drops kinds 3 and
        // 4 whatever else is true of them. The wireless test comes before type 1 because Linux
        // reports Wi-Fi adapters as Ethernet too.
        if (i->ifa_flags & IFF_LOOPBACK) a.kind = 3;
        else if (i->ifa_flags & IFF_POINTOPOINT || type == 65534 || type == 512) a.kind = 4;
        else if (wireless) a.kind = 2;
        else if (type == 1) a.kind = 1;
        else a.kind = 0;
        a.gateway = has_gateway(i->ifa_name);
    }
    // The adapters' names point into `list`, so the ranking has to finish before the list is
    // freed.
    int got = phone_rank_addresses(adapters, n, route_address(), out, max);
    freeifaddrs(list);
    return got;
}

void dotted(uint32_t a, char *out, size_t size) {
    snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// ---- The code ---------------------------------------------------------------------------

const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 with the URL alphabet and no padding, so the text can stand in a path or fragment
// unescaped. Three bytes give four characters, and a remainder of one byte gives two: the single
// byte 0xFF becomes 63 and 48, "_w". The 16-byte token gives 22 characters, the 64-byte key 86.
std::string base64url(const uint8_t *data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t v = (uint32_t)data[i] << 16;
        if (i + 1 < size) v |= (uint32_t)data[i + 1] << 8;
        if (i + 2 < size) v |= data[i + 2];
        out += kBase64Url[(v >> 18) & 63];
        out += kBase64Url[(v >> 12) & 63];
        if (i + 1 < size) out += kBase64Url[(v >> 6) & 63];
        if (i + 2 < size) out += kBase64Url[v & 63];
    }
    return out;
}

// What the thread owns.
struct Page {
    uint32_t addresses[kMaxAddresses];
    int address_count;
    int current; // from 0
    int fd = -1;
    int port;
    uint32_t bound; // the address the socket listens on
    uint8_t token[16];
    std::string token_text;
    uint8_t key[64];
    uint64_t deadline;
    uint32_t page_peer; // the peer that fetched the page, 0 before
    bool logged_other, logged_opened;
    int logged_silent;
    bool test;
};

const char *const kPage =
#include "ra_phone_page.inc"
    ;

// Listens on `address` (host order), trying the usual port first.
bool listen_on(Page &p, uint32_t address) {
    // The old socket closes first, so the usual port is free again when only the address changes.
    if (p.fd >= 0) close(p.fd);
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return false;
    int one = 1;
    // Lets the port be bound again while connections from an earlier run still linger in the
    // kernel, which otherwise makes bind fail for a while.
    setsockopt(p.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons((uint16_t)g_phone_port);
    if (bind(p.fd, (sockaddr *)&a, sizeof a) != 0) {
        rt_log("[retroachievements] phone login: port %d is taken: another\n", g_phone_port);
        // Port 0 asks the kernel for a free one. The getsockname call below finds out which, and
        // the QR code's address needs that number.
        a.sin_port = 0;
        if (bind(p.fd, (sockaddr *)&a, sizeof a) != 0) return false;
    }
    socklen_t len = sizeof a;
    if (listen(p.fd, 4) != 0 || getsockname(p.fd, (sockaddr *)&a, &len) != 0) return false;
    p.port = ntohs(a.sin_port);
    p.bound = address;
    s_port_now = p.port;
    return true;
}

// A new code for address `index`: a fresh token and key, and the QR code. The message
// of a failure, or null.
const char *make_code(Page &p, int index) {
    p.current = index;
    // A new code forgets the old page's peer, so a form is refused until the new page has been
    // fetched. The key that page needs is in the new code.
    p.page_peer = 0;
    uint32_t address = p.addresses[index];
    // A code for another address needs the socket there: only the shown address listens.
    if (!p.test && address != p.bound && !listen_on(p, address)) return "The login page couldn't be opened on this computer.";
    // Both are drawn afresh for each code. The key is combined with the password by XOR, so using
    // one key for two forms would reveal how the two passwords differ.
    if (!g_phone_random(p.token, sizeof p.token) || !g_phone_random(p.key, sizeof p.key))
        return "This computer gave no random numbers for the code.";
    p.token_text = base64url(p.token, sizeof p.token);
    std::string key_text = base64url(p.key, sizeof p.key);
    char shown[48];
    dotted(address, shown, sizeof shown);
    std::string text = "http://" + std::string(shown) + ":" + std::to_string(p.port) + "/" + p.token_text + "#" + key_text;
    static uint8_t temp[qrcodegen_BUFFER_LEN_MAX];
    uint8_t qr[qrcodegen_BUFFER_LEN_MAX];
    bool ok = qrcodegen_encodeText(text.c_str(), temp, qr, qrcodegen_Ecc_LOW, qrcodegen_VERSION_MIN,
                                   qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true);
    // Both strings hold the key in readable form, so they are cleared before any return below.
    wipe(&text[0], text.size());
    wipe(&key_text[0], key_text.size());
    if (!ok) return "The code couldn't be made.";
    // The picture, its size, address and state change under one lock, so a status copy can't mix
    // two codes. The message is left as it is: after a failed login it still tells why a new code
    // appeared.
    std::lock_guard<std::mutex> hold(s_phone.lock);
    memcpy(s_phone.status.qr, qr, sizeof s_phone.status.qr);
    s_phone.status.qr_size = qrcodegen_getSize(qr);
    copy_text(s_phone.status.address, sizeof s_phone.status.address, shown);
    s_phone.status.address_number = index + 1;
    s_phone.status.address_count = p.address_count;
    s_phone.status.state = PHONE_CODE_SHOWN;
    // Each code gets its own five minutes, so asking for a new one, or a failed login, starts the
    // time again.
    p.deadline = plat_now_ns() + 300000 * kMs;
    return nullptr;
}

// ---- The web server ------------------------------------------------------------------------

void send_all(int fd, const char *data, size_t size) {
    while (size) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

void send_reply(int fd, int status, const char *type, const std::string &body) {
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 405 ? "Method Not Allowed"
                                                                                           : "Bad Request";
    char head[512];
    // Connection: close fits the thread, which serves one request per connection and then closes
    // it. Content-Length counts the body's bytes, and no-store asks the browser not to keep the
    // page or the reply.
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %lu\r\nCache-Control: no-store\r\n"
                     "Referrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
                     status, reason, type, (unsigned long)body.size());
    send_all(fd, head, (size_t)n);
    send_all(fd, body.data(), body.size());
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One field of an x-www-form-urlencoded body; false when no part has the name.
bool form_field(const std::string &body, const char *name, char *out, size_t size) {
    size_t nlen = strlen(name);
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        // The name must be followed directly by "=", so asking for "u" doesn't match "user=x".
        if (end - at > nlen && body.compare(at, nlen, name) == 0 && body[at + nlen] == '=') {
            size_t n = 0;
            for (size_t i = at + nlen + 1; i < end && n + 1 < size; i++) {
                char c = body[i];
                if (c == '+') c = ' ';
                else if (c == '%' && i + 2 < end && hex_digit(body[i + 1]) >= 0 && hex_digit(body[i + 2]) >= 0) {
                    c = (char)(hex_digit(body[i + 1]) * 16 + hex_digit(body[i + 2]));
                    i += 2;
                }
                out[n++] = c;
            }
            out[n] = 0;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The unsigned casts matter: bytes of UTF-8 text from 0x80 up would be negative as a signed char
// and be taken for control characters. Here they pass through unchanged.
std::string json_escape(const char *text) {
    std::string out;
    for (const char *c = text; *c; c++) {
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += *c;
        } else if ((unsigned char)*c < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", (unsigned char)*c);
            out += u;
        } else {
            out += *c;
        }
    }
    return out;
}

// Goes through all n bytes even after a difference, so the time taken doesn't tell how many
// leading bytes were right. Both texts must hold at least n bytes; serve compares the lengths
// first.
bool same_bytes(const char *a, const char *b, size_t n) {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// The posted login; true when it logged in. `failure` gets the failure's message.
bool handle_login(Page &p, int fd, const std::string &body, std::string &failure) {
    char user[64], hex[200];
    bool ok = false;
    std::string reply;
    uint8_t password[65] = {};
    // The password field must be exactly 128 hex digits, two for each of the key's 64 bytes. The
    // buffer holds more than that, so a longer field still shows as too long instead of being cut
    // to fit.
    bool is_login = form_field(body, "u", user, sizeof user) && user[0] && form_field(body, "p", hex, sizeof hex) &&
                    strlen(hex) == 128;
    for (int i = 0; is_login && i < 64; i++) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        // Example: hex "32" with key byte 0x5A gives 0x68, "h". A byte equal to its key byte gives
        // zero, which ends a shorter password; the 65th byte stays zero and ends one of 64
        // characters.
        if (hi < 0 || lo < 0) is_login = false;
        else password[i] = (uint8_t)((hi * 16 + lo) ^ p.key[i]);
    }
    // An empty password is refused here and isn't sent on to ra_login.
    if (is_login && password[0] == 0) is_login = false;
    wipe(hex, sizeof hex);
    if (!is_login) {
        rt_log("[retroachievements] phone login: what the phone sent didn't read as a login\n");
        reply = "That didn't come through whole. Scan the new code on your screen.";
        failure = "";
    } else {
        rt_log("[retroachievements] phone login: the login came from the phone\n");
        phone_set_state(PHONE_LOGGING_IN, "");
        int n = ra_login(user, (const char *)password);
        wipe(password, sizeof password);
        int outcome = 0;
        char message[256] = "";
        // Asks every 100 ms, at most 1000 times, so for about 100 seconds. When ra_login returns 0
        // because the client is off, the loop is skipped, the message stays empty and the failure
        // reads as no answer.
        for (int i = 0; n && i < 1000 && outcome == 0; i++) {
            outcome = ra_login_outcome(n, message, sizeof message);
            if (outcome == 0) plat_sleep_until_ns(plat_now_ns() + 100 * kMs);
        }
        if (outcome == 1) {
            ok = true;
            reply = "Logged in. The achievements you earn in Quillrun2 go to your RetroAchievements account now. "
                    "You can close this page.";
            // The count and the state change together. finish leaves PHONE_LOGGED_IN standing, so
            // the screen can still see the success after the thread has ended.
            std::lock_guard<std::mutex> hold(s_phone.lock);
            s_phone.status.logins++;
            s_phone.status.state = PHONE_LOGGED_IN;
        } else {
            failure = message[0] ? message : "No answer from RetroAchievements.";
            reply = failure + " Scan the new code on your screen.";
        }
    }
    wipe(password, sizeof password);
    std::string json = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"msg\":\"" + json_escape(reply.c_str()) + "\"}";
    if (json.size() > 459) json = json.substr(0, 456) + "\"}";
    send_reply(fd, 200, "application/json; charset=utf-8", json);
    return ok;
}

enum Served { kNothing, kLoggedIn, kFailed };

// Reads one request within five seconds and answers it. Returns kNothing for whatever leaves the
// code valid, including wrong paths and refused forms; kLoggedIn and kFailed come from
// handle_login alone.
Served serve(Page &p, int fd, uint32_t peer, std::string &failure) {
    char buffer[8192];
    size_t got = 0;
    uint64_t until = plat_now_ns() + 5000 * kMs;
    size_t head_end = 0, body_len = 0;
    bool whole = false;
    while (!whole && plat_now_ns() < until && got < sizeof buffer - 1) {
        pollfd w = {fd, POLLIN, 0};
        // Short waits let the loop check its time limit even when the peer sends nothing. One byte
        // of the buffer is kept back for the zero that strstr needs.
        if (poll(&w, 1, 200) <= 0) continue;
        ssize_t n = recv(fd, buffer + got, sizeof buffer - 1 - got, 0);
        if (n <= 0) break;
        got += (size_t)n;
        buffer[got] = 0;
        if (!head_end) {
            char *end = strstr(buffer, "\r\n\r\n");
            if (!end) continue;
            head_end = (size_t)(end - buffer) + 4;
            // Goes through the head line by line. `next` is found each time because `end` itself
            // starts with a line break. Without a Content-Length the body counts as empty.
            for (char *line = buffer; line < end;) {
                char *next = strstr(line, "\r\n");
                if (strncasecmp(line, "Content-Length:", 15) == 0) body_len = strtoul(line + 15, nullptr, 10);
                line = next + 2;
            }
            if (body_len > 4096) {
                wipe(buffer, sizeof buffer);
                return kNothing; // dropped without a reply
            }
        }
        // With a head of 200 bytes and a Content-Length of 150, the request is whole once 350
        // bytes are in.
        whole = head_end && got >= head_end + body_len;
    }
    Served result = kNothing;
    if (!whole) {
        if (p.logged_silent < 5) {
            p.logged_silent++;
            rt_log("[retroachievements] phone login: a connection that sent no web request (%s)\n",
                   got == 0 ? "nothing sent"
                   : (unsigned char)buffer[0] == 0x16 ? "a secure https one: the page is plain http"
                                                      : "not one it could read");
        }
        wipe(buffer, sizeof buffer);
        return kNothing;
    }
    char method[16] = "", path[512] = "";
    sscanf(buffer, "%15s %511s", method, path);
    std::string expected = "/" + p.token_text;
    // The path must be the token exactly; anything added, such as a query, makes the lengths
    // differ and gets the 404.
    bool right_path = strlen(path) == expected.size() && same_bytes(path, expected.c_str(), expected.size());
    if (!right_path) {
        if (!p.logged_other) {
            p.logged_other = true;
            rt_log("[retroachievements] phone login: a request for another address, not answered (more aren't logged)\n");
        }
        send_reply(fd, 404, "text/plain; charset=utf-8", "Not found\n");
    } else if (strcmp(method, "GET") == 0) {
        if (!p.logged_opened) {
            p.logged_opened = true;
            rt_log("[retroachievements] phone login: a phone opened the page\n");
        }
        p.page_peer = peer;
        send_reply(fd, 200, "text/html; charset=utf-8", kPage);
    } else if (strcmp(method, "POST") == 0) {
        if (peer != p.page_peer) {
            // Someone who only saw the token on the network, not the phone with the page.
            rt_log("[retroachievements] phone login: a form from another device than the one with the page, refused\n");
            send_reply(fd, 400, "text/plain; charset=utf-8", "Not from here\n");
        } else {
            std::string body(buffer + head_end, body_len);
            result = handle_login(p, fd, body, failure) ? kLoggedIn : kFailed;
            wipe(&body[0], body.size());
        }
    } else {
        send_reply(fd, 405, "text/plain; charset=utf-8", "Not here\n");
    }
    // The buffer may hold the posted form, and the stack it lies on is used again, so it is
    // cleared on the way out.
    wipe(buffer, sizeof buffer);
    return result;
}

// ---- The thread -------------------------------------------------------------------------------

void finish(Page &p, const char *message, const char *reason, bool ran_out) {
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
    s_port_now = 0;
    wipe(p.token, sizeof p.token);
    wipe(p.key, sizeof p.key);
    if (!p.token_text.empty()) wipe(&p.token_text[0], p.token_text.size());
    rt_log("[retroachievements] phone login: %s%s\n", message ? "not started: " : "stopped: ", reason);
    std::lock_guard<std::mutex> hold(s_phone.lock);
    if (message) {
        s_phone.status.state = PHONE_FAILED;
        copy_text(s_phone.status.message, sizeof s_phone.status.message, message);
    } else if (ran_out) {
        s_phone.status.state = PHONE_FAILED;
        copy_text(s_phone.status.message, sizeof s_phone.status.message, "The code ran out: press again for a new one.");
    } else if (s_phone.status.state != PHONE_LOGGED_IN) {
        s_phone.status.state = PHONE_IDLE;
        s_phone.status.message[0] = 0;
    }
    s_phone.status.seconds_left = 0;
    // The picture contains the token and key, so it goes too. `running` is cleared last: from then
    // on ra_phone_start may launch a new thread, and this one must have nothing left to change.
    s_phone.status.qr_size = 0;
    memset(s_phone.status.qr, 0, sizeof s_phone.status.qr);
    s_phone.running = false;
}

void page_thread() {
    Page p = {};
    p.fd = -1;
    p.test = env_nonempty("VXRECOMP_RA_HOST");
    uint32_t found[kMaxAddresses];
    int n = lan_addresses(found, p.test ? kMaxAddresses - 1 : kMaxAddresses);
    if (p.test) p.addresses[p.address_count++] = 0x7F000001;
    for (int i = 0; i < n && p.address_count < kMaxAddresses; i++) p.addresses[p.address_count++] = found[i];
    if (!p.address_count) {
        finish(p, "This computer isn't on a network: connect it to your router or Wi-Fi, the same one as your phone.",
               "no network", false);
        return;
    }
    if (!listen_on(p, p.test ? 0x7F000001 : p.addresses[0])) {
        finish(p, "The login page couldn't be opened on this computer.", "couldn't listen", false);
        return;
    }
    uint32_t route = route_address();
    rt_log("[retroachievements] phone login: the page is up on port %d (%s), for %d minutes at most; %d address%s of "
           "this computer to show, the first %s\n",
           p.port, p.test ? "this computer only: a test" : "the local network", 5, p.address_count,
           p.address_count == 1 ? "" : "es",
           p.addresses[0] == route ? "the one its route out uses" : "not the one its route out uses (a VPN's?)");
    const char *failed = make_code(p, 0);
    if (failed) {
        finish(p, failed, strstr(failed, "random") ? "no random numbers" : "no code", false);
        return;
    }
    for (;;) {
        bool stop, fresh;
        uint64_t now = plat_now_ns(), polled;
        {
            std::lock_guard<std::mutex> hold(s_phone.lock);
            stop = s_phone.stop;
            fresh = s_phone.new_code;
            s_phone.new_code = false;
            polled = s_phone.last_poll;
            // Rounds up, so the screen shows 1 until the time is really over: 0.2 seconds left
            // gives 1, and 300 seconds gives 300. The test before it matters because the
            // difference is unsigned.
            if (now < p.deadline) s_phone.status.seconds_left = (int32_t)((p.deadline - now + 999999999ull) / 1000000000ull);
        }
        if (now >= p.deadline) {
            // A stop that arrives together with the expiry counts as a stop, so the screen goes
            // idle instead of showing that the code ran out.
            finish(p, nullptr, stop ? "stopped" : "the code ran out", !stop);
            return;
        }
        if (stop) {
            finish(p, nullptr, "stopped", false);
            return;
        }
        // ra_phone_status refreshes `last_poll`, so three seconds without a call mean that no
        // screen shows the code any more. `now` was read before the lock and may be older than
        // `polled`; adding to `polled` instead of subtracting avoids an unsigned wrap.
        if (now > polled + 3000 * kMs) {
            finish(p, nullptr, "the page was closed", false);
            return;
        }
        if (fresh) {
            // Steps to the next address and wraps round: with three, 0, 1, 2, then 0. With a
            // single address the code still gets a new token and key. This is how the user gets
            // past an address the phone can't reach.
            int next = (p.current + 1) % p.address_count;
            rt_log("[retroachievements] phone login: a new code, address %d of %d\n", next + 1, p.address_count);
            if ((failed = make_code(p, next))) {
                finish(p, failed, "no code", false);
                return;
            }
            continue;
        }
        pollfd w = {p.fd, POLLIN, 0};
        // Waits at most a quarter of a second, so a stop, a new-code request or the deadline is
        // noticed soon even when no phone connects.
        if (poll(&w, 1, 250) <= 0) continue;
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        int c = accept4(p.fd, (sockaddr *)&from, &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string failure;
        Served s = serve(p, c, ntohl(from.sin_addr.s_addr), failure);
        close(c);
        if (s == kLoggedIn) {
            finish(p, nullptr, "logged in", false);
            return;
        }
        if (s == kFailed) {
            // Sets the message first; make_code then replaces the code and leaves the message in
            // place, so the reason shows beside the new code.
            phone_set_state(PHONE_CODE_SHOWN, failure.c_str());
            if ((failed = make_code(p, p.current))) {
                finish(p, failed, "no code", false);
                return;
            }
        }
    }
}

} // namespace

// ---- The address ranking ------------------------------------------------------------------------

int phone_rank_addresses(const PhoneAdapter *adapters, int count, uint32_t route, uint32_t *out, int max) {
    Ranked kept[16];
    int n = 0;
    for (int i = 0; i < count; i++) {
        const PhoneAdapter &a = adapters[i];
        if (!a.up || a.kind == 3 || a.kind == 4 || !usable(a.address)) continue;
        bool virt = is_virtual(a.name);
        int score = address_score(a.address) + (a.kind == 1 || a.kind == 2 ? 2 : 0) + (a.gateway ? 4 : 0) - (virt ? 8 : 0);
        int k = 0;
        while (k < n && kept[k].address != a.address) k++;
        if (k < n) {
            // A repeated address keeps its best score, and counts as virtual only if every adapter
            // that has it is virtual.
            if (score > kept[k].score) kept[k].score = score;
            kept[k].is_virtual = kept[k].is_virtual && virt;
        } else if (n < 16) {
            kept[n++] = {a.address, score, virt};
        }
    }
    for (int k = 0; k < n; k++)
        if (route && kept[k].address == route) kept[k].score++;
    // A stable insertion sort: equal scores keep their order.
    for (int i = 1; i < n; i++) {
        Ranked r = kept[i];
        int j = i - 1;
        while (j >= 0 && kept[j].score < r.score) {
            kept[j + 1] = kept[j];
            j--;
        }
        kept[j + 1] = r;
    }
    // With no adapter left, the route's own address is better than none, provided it is usable.
    if (n == 0 && route && usable(route)) kept[n++] = {route, 0, false};
    bool any_real = false;
    for (int k = 0; k < n; k++) any_real = any_real || !kept[k].is_virtual;
    int got = 0;
    for (int k = 0; k < n && got < max; k++)
        if (!any_real || !kept[k].is_virtual) out[got++] = kept[k].address;
    return got;
}

// ---- Public calls -------------------------------------------------------------------------------

void phone_set_state(int state, const char *message) {
    std::lock_guard<std::mutex> hold(s_phone.lock);
    s_phone.status.state = state;
    if (message) copy_text(s_phone.status.message, sizeof s_phone.status.message, message);
}

void ra_phone_start(void) {
    std::lock_guard<std::mutex> hold(s_phone.lock);
    if (s_phone.running) {
        // A second press while a code is shown asks the thread for the next address; during a
        // login it does nothing, so the code in use isn't replaced.
        if (s_phone.status.state == PHONE_CODE_SHOWN) s_phone.new_code = true;
        return;
    }
    // The login count outlives the reset, so a caller that compares counts can still notice a new
    // login.
    int logins = s_phone.status.logins;
    memset(&s_phone.status, 0, sizeof s_phone.status);
    s_phone.status.logins = logins;
    s_phone.status.state = PHONE_CODE_SHOWN;
    s_phone.running = true;
    s_phone.stop = s_phone.new_code = false;
    // Set before the thread starts; an old time here would make the thread take the screen for
    // closed on its first pass.
    s_phone.last_poll = plat_now_ns();
    try {
        std::thread(page_thread).detach();
    } catch (...) {
        s_phone.running = false;
        s_phone.status.state = PHONE_FAILED;
        copy_text(s_phone.status.message, sizeof s_phone.status.message,
                  "The login page couldn't be opened on this computer.");
    }
}

// Just asks: the thread closes the socket and clears the code on a later pass, so the status may
// show the code a little longer.
void ra_phone_stop(void) {
    std::lock_guard<std::mutex> hold(s_phone.lock);
    if (s_phone.running) s_phone.stop = true;
}

// Also the sign that a screen is still open, even when `out` is null. Call it more often than
// every three seconds while the code is shown, or the thread shuts the page.
void ra_phone_status(PhoneStatus *out) {
    std::lock_guard<std::mutex> hold(s_phone.lock);
    s_phone.last_poll = plat_now_ns();
    if (out) *out = s_phone.status;
}

int phone_port_now(void) { return s_port_now.load(); }

// Works on the caller's copy of the status, so it needs no lock. False without a code; the library
// also returns false outside the code's square, so a light border can be drawn with the same call.
bool ra_phone_dark(const PhoneStatus *status, int x, int y) {
    if (!status || status->qr_size <= 0) return false;
    return qrcodegen_getModule(status->qr, x, y);
}
