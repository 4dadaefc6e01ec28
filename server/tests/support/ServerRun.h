// A quorvel-server child process on a free loopback port, and plain TCP peers for it.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "Child.h"
#include "Net.h"
#include "TempDir.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"

namespace quorvel::server::testing {

using testsupport::Process;
using testsupport::TempDir;

// Polls until done() holds or the time is up; returns done()'s last answer.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Exit code of a process that exited within limit, else -1.
inline int ExitCode(Process& process, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto ending = process.Wait(limit);
    return ending && ending->exited ? ending->code : -1;
}

// A quorvel-server run on a free loopback port with its database in dir.
class ServerRun {
  public:
    // The --db value: an SQLite path or a PostgreSQL URI.
    struct Database {
        std::string text;
    };

    // prefix runs the server, e.g. {"/usr/bin/prlimit", "--nofile=256:256", "--"}.
    explicit ServerRun(const TempDir& dir, std::vector<std::string> extra = {},
                       const std::string& name = "server", std::vector<std::string> prefix = {})
        : ServerRun(Database{(dir / (name + ".db")).string()}, std::move(extra),
                    std::move(prefix)) {}

    ServerRun(Database db, std::vector<std::string> extra, std::vector<std::string> prefix = {})
        : db_(std::move(db.text)) {
        std::vector<std::string> argv = {QUORVEL_SERVER_PATH, "--listen", "127.0.0.1:0", "--db",
                                         db_};
        // The web view only where a test asks for it: its default port is a fixed one.
        if (std::find(extra.begin(), extra.end(), "--http") == extra.end()) {
            argv.insert(argv.end(), {"--http", "off"});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv = testsupport::TargetCommand(argv);
        prefix.insert(prefix.end(), argv.begin(), argv.end());
        process_ = std::make_unique<Process>(prefix);
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch match;
        WaitUntil([&] {
            const std::string log = Log();
            return std::regex_search(log, match, listening);
        });
        const std::string log = Log();
        if (!std::regex_search(log, match, listening)) {
            throw std::runtime_error("server did not start: " + log);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
        const std::regex web("web view on http://127\\.0\\.0\\.1:([0-9]+)/");
        if (std::regex_search(log, match, web)) {
            webPort_ = static_cast<std::uint16_t>(std::stoi(match[1]));
        }
    }

    std::uint16_t Port() const { return port_; }
    // The web view's port, 0 when it is off.
    std::uint16_t WebPort() const { return webPort_; }
    const std::string& DbPath() const { return db_; }
    std::string Log() const { return process_->Err(); }
    std::string Live() const { return process_->Out(); }
    Process& Child() { return *process_; }

    // Sends SIGTERM and returns the exit code, or -1 when it did not exit within limit.
    int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        process_->Signal(SIGTERM);
        return ExitCode(*process_, limit);
    }

    std::vector<MessageRow> Rows(const RowFilter& filter = {}) const {
        return OpenStore(db_, MessageStore::Mode::kRead)->ReadAll(filter);
    }

  private:
    std::string db_;
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
    std::uint16_t webPort_ = 0;
};

// One TCP connection to the server from a chosen loopback address.
class Peer {
  public:
    Peer(std::uint16_t port, const char* from = "127.0.0.1")
        : connection_(testsupport::ConnectToLoopback(port, from)) {}

    // The local port, which with "from" makes up the peer text the server logs.
    std::string Name() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(connection_.Fd(), reinterpret_cast<sockaddr*>(&local), &size);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
    }

    bool Send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                send(connection_.Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Sends each message with its NUL, one send call apiece.
    bool SendMessages(const std::vector<std::string>& texts) const {
        for (const auto& text : texts) {
            if (!Send(text + std::string(1, '\0'))) return false;
        }
        return true;
    }
    // Waits until the server's side has acknowledged every byte sent.
    bool WaitAcked(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return WaitUntil(
            [this] {
                int unacked = 0;
                return ioctl(connection_.Fd(), SIOCOUTQ, &unacked) == 0 && unacked == 0;
            },
            limit);
    }
    // True once the server has closed its side (read gives end of stream or a reset).
    bool ClosedByServer(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        timeval tv{};
        tv.tv_usec = 20000;
        setsockopt(connection_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return WaitUntil(
            [this] {
                char byte;
                const ssize_t n = recv(connection_.Fd(), &byte, 1, 0);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            },
            limit);
    }
    // True when the server has already closed its side; does not wait.
    bool ClosedNow() const {
        char byte;
        const ssize_t n = recv(connection_.Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    int Fd() const { return connection_.Fd(); }
    // Ends the connection with a reset instead of a normal close.
    void Reset() {
        linger hard{1, 0};
        setsockopt(connection_.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }
    void Close() { connection_.Close(); }

  private:
    testsupport::Connection connection_;
};

// Runs the server with at most this many open descriptors.
inline std::vector<std::string> DescriptorLimit(int descriptors) {
    const std::string n = std::to_string(descriptors);
    return {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
}

inline std::size_t CountOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace quorvel::server::testing
