#include "Sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

namespace quorvel::load {

int SinkSocket(const std::string& address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

namespace {

struct SinkConnection {
    std::uint64_t nuls = 0;
};

}  // namespace

int RunSink(int listenFd, int resultFd) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const int signals = signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (signals < 0 || epoll < 0) return 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listenFd, &ev);
    ev.data.fd = signals;
    epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &ev);

    std::unordered_map<int, SinkConnection> open;
    std::uint64_t messages = 0;
    std::uint64_t connections = 0;
    std::vector<char> buffer(1 << 16);
    auto count = [&](SinkConnection& c, ssize_t n) {
        const auto nuls = std::uint64_t(std::count(buffer.data(), buffer.data() + n, '\0'));
        // A connection's first message is its greeting.
        messages += c.nuls == 0 && nuls > 0 ? nuls - 1 : nuls;
        c.nuls += nuls;
    };
    // Reads what fd has; false once the connection is over and closed.
    auto drain = [&](int fd) {
        SinkConnection& c = open[fd];
        for (;;) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                count(c, n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && errno == EINTR) continue;
            close(fd);
            open.erase(fd);
            return false;
        }
    };
    std::vector<epoll_event> events(1024);
    bool stopping = false;
    while (!stopping) {
        const int n = epoll_wait(epoll, events.data(), int(events.size()), 1000);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == signals) {
                stopping = true;
            } else if (fd == listenFd) {
                for (;;) {
                    const int peer =
                        accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (peer < 0) {
                        // Out of descriptors: no more connections for this process.
                        if (errno == EMFILE || errno == ENFILE) {
                            epoll_ctl(epoll, EPOLL_CTL_DEL, listenFd, nullptr);
                        }
                        break;
                    }
                    ++connections;
                    open[peer] = {};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.fd = peer;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, peer, &ev);
                }
            } else {
                drain(fd);
            }
        }
    }
    std::vector<int> left;
    for (const auto& entry : open) left.push_back(entry.first);
    for (const int fd : left) drain(fd);
    const std::string result = std::to_string(messages) + " " + std::to_string(connections) + "\n";
    return write(resultFd, result.data(), result.size()) == ssize_t(result.size()) ? 0 : 1;
}

}  // namespace quorvel::load
