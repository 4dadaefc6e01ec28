// Loopback ports for the programs a test starts (brokers, proxies), which may have to start
// again on the same port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace quorvel::server::testing {

// Can a socket bind 127.0.0.1:port now (nothing listens there, no connection in TIME_WAIT)?
inline bool CanBindLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A port on 127.0.0.1 that nothing uses now, and that this process has not handed out before.
// It lies below the system's ephemeral range (ip_local_port_range), where the kernel puts
// neither a connection's local port nor a listener on port 0: between the pick and a broker's
// restart on it, the other tests running beside cannot take it.
inline std::uint16_t UnusedLoopbackPort() {
    static std::mutex mutex;
    static std::set<std::uint16_t> given;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    int ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
    constexpr int kFirst = 10000;
    if (ephemeral <= kFirst + 1000) ephemeral = 65536;  // a range that leaves none below
    std::uniform_int_distribution<int> pick(kFirst, ephemeral - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (given.count(port) == 0 && CanBindLoopback(port)) {
            given.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no unused loopback port");
}

}  // namespace quorvel::server::testing
