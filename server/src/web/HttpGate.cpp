#include "web/HttpGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::server::web {

namespace {

// cpp-httplib 0.11 serves a socket only from its own accept loop, which has neither a limit per
// address nor a deadline for a request's head (its read time-out is per read, so a byte every
// few seconds holds a worker for ever). Its entry point for one socket is private: an explicit
// instantiation may name a private member, which gives this loop a pointer to it.
struct ProcessSocket {
    using Type = bool (httplib::Server::*)(socket_t);
};
ProcessSocket::Type Exposed(ProcessSocket);
template <typename Tag, typename Tag::Type member>
struct Expose {
    friend typename Tag::Type Exposed(Tag) { return member; }
};
template struct Expose<ProcessSocket, &httplib::Server::process_and_close_socket>;

// The connection the worker thread serves, for HeadRead and Answered.
thread_local HttpGate* tGate = nullptr;
thread_local std::uint64_t tConnection = 0;

std::string PeerAddress(int sock) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    }
    return text;
}

// Answers 503 without reading the request and closes: nothing of this connection waits.
void Refuse(int sock, const std::string& why) {
    const std::string body = "{\"error\":\"" + why + "; try again later\"}\n";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\nRetry-After: 1\r\n\r\n" + body;
    send(sock, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(sock, SHUT_WR);
    // What the client sent already is read, so that the close does not reset the answer.
    char drain[4096];
    while (recv(sock, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    close(sock);
}

void SetTimeout(int sock, int option, std::chrono::milliseconds after) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(after.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((after.count() % 1000) * 1000);
    setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

HttpGate::HttpGate(httplib::Server& http, int listening, GateLimits limits, Metrics& metrics)
    : http_(http), listening_(listening), limits_(limits), metrics_(metrics) {}

HttpGate::~HttpGate() { Stop(); }

void HttpGate::Start() {
    pool_ = std::make_unique<HttpPool>(limits_.workers, limits_.queued, metrics_);
    watching_ = std::thread([this] { Watch(); });
    accepting_ = std::thread([this] { Accept(); });
}

void HttpGate::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Every connection ends now, streams and keep-alive waits alike.
        for (auto& [id, connection] : connections_) shutdown(connection.watch, SHUT_RDWR);
    }
    wake_.notify_all();
    if (accepting_.joinable()) accepting_.join();
    if (pool_) pool_->shutdown();
    if (watching_.joinable()) watching_.join();
    close(listening_);
}

void HttpGate::Accept() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        pollfd ready{listening_, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        const int sock = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            // Out of descriptors, say: a moment later, not a busy loop.
            if (errno != EAGAIN && errno != EINTR) poll(nullptr, 0, 10);
            continue;
        }
        const std::string address = PeerAddress(sock);
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::size_t& count = perAddress_[address];
            if (count < limits_.perAddress && !stopping_) {
                ++count;
                id = nextId_++;
                Connection& connection = connections_[id];
                connection.watch = dup(sock);
                connection.address = address;
            } else if (count == 0) {
                perAddress_.erase(address);
            }
        }
        if (id == 0) {
            metrics_.httpRefused.fetch_add(1, std::memory_order_relaxed);
            Refuse(sock, "too many HTTP connections from " + address + " (" +
                             std::to_string(limits_.perAddress) + ")");
            continue;
        }
        // As cpp-httplib's own loop sets them.
        SetTimeout(sock, SO_RCVTIMEO, limits_.readTimeout);
        SetTimeout(sock, SO_SNDTIMEO, limits_.writeTimeout);
        pool_->enqueue([this, sock, id] { Serve(sock, id); });
    }
}

void HttpGate::Serve(int sock, std::uint64_t id) {
    if (HttpPool::Refusing()) {
        // Every worker is busy and the queue is full: answered at once, on the accepting thread.
        Refuse(sock, "too many HTTP clients");
        Forget(id);
        return;
    }
    // The time for the head runs from here: waiting for a worker is not the client's doing.
    Arm(id, true);
    tGate = this;
    tConnection = id;
    (http_.*Exposed(ProcessSocket{}))(sock);  // closes sock
    tGate = nullptr;
    tConnection = 0;
    Forget(id);
}

void HttpGate::Forget(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    close(it->second.watch);
    const auto count = perAddress_.find(it->second.address);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    connections_.erase(it);
}

void HttpGate::Arm(std::uint64_t id, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    it->second.deadline = on ? Clock::now() + limits_.headTimeout : Clock::time_point::max();
}

void HttpGate::HeadRead() {
    if (tGate) tGate->Arm(tConnection, false);
}

void HttpGate::Answered() {
    if (tGate) tGate->Arm(tConnection, true);
}

void HttpGate::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        const auto now = Clock::now();
        for (auto& [id, connection] : connections_) {
            if (connection.deadline <= now) {
                // The worker's read fails at once and cpp-httplib closes the connection.
                shutdown(connection.watch, SHUT_RDWR);
                connection.deadline = Clock::time_point::max();
            }
        }
    }
}

}  // namespace quorvel::server::web
