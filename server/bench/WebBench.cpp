// The cost of open pages to ingest: quorvel-server stores a steady stream of readings from
// loopback peers while 0 or 20 live event streams (/api/events, as a device page holds)
// are open. Prints the server's CPU time and the messages stored in each run.
//
// Each peer is a device of its own (127.0.0.N) and each page shows one device, the devices
// taken in turn; --one-device sends everything as 127.0.0.1, so every page gets every row.
//
// Usage: quorvel-server-web-bench [SERVER] [--rate MSG/S] [--seconds N] [--peers N]
//                                 [--pages N] [--rounds N] [--one-device]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string server = QUORVEL_SERVER_PATH;
    int rate = 20000;  // messages per second, all peers together
    int seconds = 10;
    int peers = 8;
    int rounds = 3;
    int pages = 20;
    bool oneDevice = false;  // every peer from 127.0.0.1: every page sees every row
};

std::string DeviceOf(const Options& options, int peer) {
    return options.oneDevice ? "127.0.0.1" : "127.0.0." + std::to_string(peer + 1);
}

// A connection to 127.0.0.1:port from the loopback address from (a device of its own).
int Connect(std::uint16_t port, const std::string& from = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// User plus system CPU seconds of a process so far.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long CountRows(const std::string& db) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM messages WHERE kind = 'reading'", -1, &s,
                       nullptr);
    long long count = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(handle);
    return count;
}

struct Result {
    long long sent = 0;
    long long stored = 0;
    double cpu = 0;
    long long eventBytes = 0;
};

Result RunOnce(const Options& options, int pages, const std::filesystem::path& dir) {
    const std::string db = (dir / ("bench-" + std::to_string(pages) + ".db")).string();
    const std::string log = (dir / "server.log").string();
    std::filesystem::remove(db);
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {
        options.server, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--db", db, "--quiet"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, options.server.c_str(), &actions, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + options.server);
    }
    posix_spawn_file_actions_destroy(&actions);

    std::smatch match;
    std::string text;
    const std::regex ports(
        "listening on 127\\.0\\.0\\.1:([0-9]+), web view on http://127\\.0\\.0\\.1:([0-9]+)/");
    for (int i = 0; i < 200 && !std::regex_search(text, match, ports); ++i) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (match.empty()) throw std::runtime_error("server did not start: " + text);
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
    const auto webPort = static_cast<std::uint16_t>(std::stoi(match[2]));

    // The pages: each reads its event stream as fast as it comes.
    std::atomic<bool> done{false};
    std::atomic<long long> eventBytes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < pages; ++i) {
        // Each page shows one device, the devices taken in turn.
        const int fd = Connect(webPort);
        SendAll(fd, "GET /api/events?device=" + DeviceOf(options, i % options.peers) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        readers.emplace_back([fd, &done, &eventBytes] {
            char buffer[65536];
            while (!done) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n == 0) break;
                if (n > 0) eventBytes += n;
            }
            close(fd);
        });
    }
    std::this_thread::sleep_for(300ms);

    const double cpuBefore = CpuSeconds(pid);
    std::atomic<long long> sent{0};
    std::vector<std::thread> peers;
    for (int p = 0; p < options.peers; ++p) {
        peers.emplace_back([&, p] {
            const int fd = Connect(port, DeviceOf(options, p));
            SendAll(fd, std::string("TWO\n") + '\0');
            const int perTick = std::max(1, options.rate / options.peers / 100);  // every 10 ms
            const int ticks = options.seconds * 100;
            auto next = Clock::now();
            long long mine = 0;
            for (int t = 0; t < ticks; ++t) {
                std::string burst;
                for (int i = 0; i < perTick; ++i) {
                    burst += (i % 2 ? "Thermometer" : "Potentiometer") +
                             std::to_string((t * perTick + i + p) % 65536) + '\0';
                }
                if (!SendAll(fd, burst)) break;
                mine += perTick;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            sent += mine;
            close(fd);
        });
    }
    for (auto& peer : peers) peer.join();
    std::this_thread::sleep_for(500ms);  // the last batches
    const double cpu = CpuSeconds(pid) - cpuBefore;
    done = true;
    for (auto& reader : readers) reader.join();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    Result result;
    result.sent = sent;
    result.stored = CountRows(db);
    result.cpu = cpu;
    result.eventBytes = eventBytes;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--rate") {
            options.rate = number();
        } else if (arg == "--seconds") {
            options.seconds = number();
        } else if (arg == "--peers") {
            options.peers = number();
        } else if (arg == "--rounds") {
            options.rounds = number();
        } else if (arg == "--pages") {
            options.pages = number();
        } else if (arg == "--one-device") {
            options.oneDevice = true;
        } else if (!arg.empty() && arg[0] != '-') {
            options.server = arg;
        } else {
            std::fprintf(stderr,
                         "usage: quorvel-server-web-bench [SERVER] [--rate MSG/S] [--seconds N] "
                         "[--peers N] [--pages N] [--rounds N] [--one-device]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/quorvel-web-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    std::printf("%d peers (%s), %d readings/s for %d s; server %s\n", options.peers,
                options.oneDevice ? "one device" : "a device each", options.rate, options.seconds,
                options.server.c_str());
    std::printf("%-6s %-6s %10s %10s %9s %14s %12s\n", "round", "pages", "sent", "stored", "cpu s",
                "cpu us/msg", "event MB");
    std::vector<double> perMessage[2];
    bool lost = false;
    for (int round = 1; round <= options.rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            const int pages = which ? options.pages : 0;
            const Result r = RunOnce(options, pages, dir);
            const double us = r.cpu * 1e6 / static_cast<double>(std::max(1LL, r.stored));
            perMessage[which].push_back(us);
            lost = lost || r.stored != r.sent;
            std::printf("%-6d %-6d %10lld %10lld %9.2f %14.2f %12.1f\n", round, pages, r.sent,
                        r.stored, r.cpu, us, static_cast<double>(r.eventBytes) / 1e6);
            std::fflush(stdout);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double none = median(perMessage[0]);
    const double open = median(perMessage[1]);
    std::printf(
        "median server CPU per stored message: %.2f us with no page, %.2f us with %d "
        "pages: %+.1f%%\n",
        none, open, options.pages, (open / none - 1) * 100);
    std::printf("every message stored: %s\n", lost ? "NO" : "yes");
    std::filesystem::remove_all(dir);
    return lost ? 1 : 0;
}
