/*
 * Serves one connection at a time on a thread of its own: accept, read the request, record it, ask
 * the test's function for an answer, send that and close. The recorded requests are shared with
 * the test's thread under a lock. The answer function runs on the server's thread with the lock
 * released.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

HttpStub::HttpStub(std::function<HttpAnswer(const HttpRequest &)> answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr *)&a, sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    // The port was left at 0 for the system to choose a free one, so it is read back here.
    getsockname(fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

HttpStub::~HttpStub() {
    // The thread uses the socket until it sees the flag, so the close has to wait for the join.
    stop_ = true;
    thread_.join();
    close(fd_);
}

int HttpStub::count(const std::string &part) {
    int n = 0;
    for (const HttpRequest &r : requests()) n += (r.head + r.body).find(part) != std::string::npos;
    return n;
}

void HttpStub::run() {
    // Bounded: the server ends with its test, and no connection waits past 10 s.
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c);
        close(c);
    }
}
void HttpStub::serve(int c) {
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t end = std::string::npos, want = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return;
        in.append(chunk, (size_t)n);
        if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
            size_t at = in.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". A match past the end of the head belongs to
            // the body and does not count.
            want = at != std::string::npos && at < end ? strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
        }
        // Four bytes for the blank line: a 100-byte head with a 20-byte body is complete at 124.
        if (end != std::string::npos && in.size() >= end + 4 + want) break;
    }
    if (end == std::string::npos) return;
    HttpRequest r{in.substr(0, end), in.substr(end + 4)};
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Recorded before it is answered, so a client that has its answer will find its request in
        // the list.
        requests_.push_back(r);
    }
    HttpAnswer a = answer_(r);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = write(c, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += (size_t)n;
    }
}


bool wait_until(const std::function<bool()> &done, int limit_ms) {
    // Counts the sleeps alone, not the time `done` takes; a limit of 100 gives three checks.
    for (int waited = 0; waited <= limit_ms; waited += 50) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
