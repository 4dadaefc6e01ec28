// The web view's door: accepts HTTP connections, refuses those over the limit per address,
// and closes those that do not send a request's head in time, before cpp-httplib serves them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "output/Metrics.h"
#include "web/HttpPool.h"

namespace quorvel::server::web {

struct GateLimits {
    std::size_t perAddress = 40;  // connections at once from one address; more get 503
    // From the moment a worker takes the connection, or the end of the last answer, to the end
    // of the next request's head (the time a connection may idle between requests included).
    std::chrono::milliseconds headTimeout{5000};
    std::size_t workers = 48;
    std::size_t queued = 32;
    std::chrono::milliseconds readTimeout{5000};
    std::chrono::milliseconds writeTimeout{5000};
};

class HttpGate {
  public:
    // Serves what listening (bound and listening, owned by http from its bind) accepts with
    // http's handlers.
    HttpGate(httplib::Server& http, int listening, GateLimits limits, Metrics& metrics);
    ~HttpGate();
    HttpGate(const HttpGate&) = delete;
    HttpGate& operator=(const HttpGate&) = delete;

    void Start();
    // Stops accepting, ends every connection and waits for the threads.
    void Stop();

    // On a worker, from the handlers: the request's head is in (the deadline stops), and an
    // answer has been written (the next head's deadline starts).
    static void HeadRead();
    static void Answered();

  private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int watch = -1;  // a duplicate of the socket, for shutting it down from the watchdog
        std::string address;
        Clock::time_point deadline = Clock::time_point::max();
    };

    void Accept();
    void Watch();
    void Serve(int sock, std::uint64_t id);
    void Forget(std::uint64_t id);
    void Arm(std::uint64_t id, bool on);

    httplib::Server& http_;
    const int listening_;
    const GateLimits limits_;
    Metrics& metrics_;
    std::unique_ptr<HttpPool> pool_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Connection> connections_;
    std::map<std::string, std::size_t> perAddress_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;

    std::thread accepting_;
    std::thread watching_;
};

}  // namespace quorvel::server::web
