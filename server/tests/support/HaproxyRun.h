// A real HAProxy in TCP mode on a free loopback port, in front of quorvel-server instances,
// run in the foreground from a configuration written to a test's folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Child.h"
#include "LoopbackPort.h"
#include "ServerRun.h"
#include "TempDir.h"

namespace quorvel::server::testing {

// True when a socket listens on 127.0.0.1:port (from /proc/net/tcp, without connecting).
inline bool ListeningOnLoopback(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

class HaproxyRun {
  public:
    // sendProxy: the server lines' option, "send-proxy" (v1) or "send-proxy-v2".
    HaproxyRun(const TempDir& dir, const std::string& sendProxy,
               const std::vector<std::uint16_t>& backends) {
        if (std::string(QUORVEL_HAPROXY_PATH).empty()) {
            throw std::runtime_error("haproxy is not installed (scripts/setup installs it)");
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = UnusedLoopbackPort();
            const std::string config =
                (dir / ("haproxy-" + std::to_string(port_) + ".cfg")).string();
            std::ofstream(config) << Config(sendProxy, backends);
            process_ = std::make_unique<testsupport::Process>(
                std::vector<std::string>{QUORVEL_HAPROXY_PATH, "-db", "-f", config});
            const bool up = WaitUntil([&] {
                return ListeningOnLoopback(port_) || process_->Wait(std::chrono::milliseconds(0));
            });
            if (up && ListeningOnLoopback(port_)) return;
            // Another program took the port in between, most likely: take another.
            process_->Signal(SIGTERM);
            process_->Wait(std::chrono::seconds(5));
            log_ += process_->Err();
        }
        throw std::runtime_error("haproxy did not start: " + log_);
    }
    ~HaproxyRun() { Stop(); }
    HaproxyRun(const HaproxyRun&) = delete;
    HaproxyRun& operator=(const HaproxyRun&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Log() const { return log_ + (process_ ? process_->Err() : std::string()); }
    void Stop() {
        if (!process_) return;
        process_->Signal(SIGTERM);
        process_->Wait(std::chrono::seconds(5));
        log_ += process_->Err();
        process_.reset();
    }

  private:
    std::string Config(const std::string& sendProxy,
                       const std::vector<std::uint16_t>& backends) const {
        std::string text =
            "global\n"
            "    maxconn 4096\n"
            "defaults\n"
            "    mode tcp\n"
            "    timeout connect 5s\n"
            "    timeout client 60s\n"
            "    timeout server 60s\n"
            "frontend fleet\n"
            "    bind 127.0.0.1:" +
            std::to_string(port_) +
            "\n"
            "    default_backend instances\n"
            "backend instances\n"
            "    balance roundrobin\n";
        for (std::size_t i = 0; i < backends.size(); ++i) {
            text += "    server instance" + std::to_string(i) +
                    " 127.0.0.1:" + std::to_string(backends[i]) + " " + sendProxy + "\n";
        }
        return text;
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<testsupport::Process> process_;
    std::string log_;
};

}  // namespace quorvel::server::testing
