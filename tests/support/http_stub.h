// A small web server on 127.0.0.1 for tests: each request (head and body) is recorded
// and answered by the test's function. Its loops are bounded, and it stops with its
// owner.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpRequest {
    std::string head, body;
};
struct HttpAnswer {
    int status;
    std::string body;
};

class HttpStub {
  public:
    explicit HttpStub(std::function<HttpAnswer(const HttpRequest &)> answer);
    ~HttpStub();
    std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<HttpRequest> requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    // How many requests hold `part` in their head or body.
    int count(const std::string &part);

  private:
    void run();
    void serve(int c);

    std::function<HttpAnswer(const HttpRequest &)> answer_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<HttpRequest> requests_;
};

// Polls `done` every 50 ms for at most `limit_ms`; true once it holds.
bool wait_until(const std::function<bool()> &done, int limit_ms = 20000);
