// The web view under abuse: slow connections from one address, and many large queries at once,
// while a peer streams into the server. The web view answers others all along, holds little
// memory, and ingest stores every message.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/OpenStore.h"
#include "store/SqliteStore.h"
#include "support/DatabaseKind.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

// The counts first..last, each with its NUL.
std::string Counts(int first, int last) {
    std::string stream;
    for (int i = first; i <= last; ++i) stream += std::to_string(i) + '\0';
    return stream;
}

// A peer that streams counts on channel 0 on a thread of its own, a slice every 10 ms, until
// Finish(); Sent() is how many.
class Streamer {
  public:
    explicit Streamer(std::uint16_t port) : peer_(port, "127.0.0.9") {
        thread_ = std::thread([this] {
            ok_ = peer_.Send("ZERO\n"s + '\0');
            while (ok_ && !stop_) {
                ok_ = peer_.Send(Counts(sent_ + 1, sent_ + 50));
                sent_ += 50;
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Streamer() { Finish(); }
    // Stops sending; true when every send went through.
    bool Finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return ok_ && peer_.WaitAcked();
    }
    int Sent() const { return sent_; }

  private:
    Peer peer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ok_{true};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// What arrives up to the end of an HTTP answer's head, or before the time is up.
std::string ReadHead(int fd, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::string text;
    while (text.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// True when the other end has closed (or reset) the connection; does not wait.
bool ClosedNow(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The server's peak resident memory (VmHWM) in MiB, or -1.
long PeakMib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

// 90 connections from 127.0.0.3 send a request one byte every 4 s, and begin again when they
// are closed. Meanwhile /api/devices, asked from 127.0.0.2 every 200 ms on a new connection,
// answers within 1 s each time.
TEST(WebAbuseTest, SlowConnectionsFromOneAddressLeaveOthersServed) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--quiet", "--http", "127.0.0.1:0"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    Streamer streamer(server.Port());
    constexpr int kSlow = 90;
    const std::string request = "GET /api/devices HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<testsupport::Connection>> slow(kSlow);
    std::vector<std::size_t> sentBytes(kSlow, 0);
    std::atomic<bool> stop{false};
    std::thread loris([&] {
        while (!stop) {
            for (int i = 0; i < kSlow && !stop; ++i) {
                auto& c = slow[i];
                if (c && ClosedNow(c->Fd())) c.reset();
                if (!c) {
                    c = std::make_unique<testsupport::Connection>(
                        testsupport::ConnectToLoopback(server.WebPort(), "127.0.0.3"));
                    sentBytes[i] = 0;
                }
                const char byte = request[sentBytes[i]++ % (request.size() - 2)];
                send(c->Fd(), &byte, 1, MSG_NOSIGNAL);
            }
            for (int t = 0; t < 40 && !stop; ++t) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(500ms);  // the first wave is in
    Clock::duration longest{};
    int answered = 0;
    const auto end = Clock::now() + 9s;
    while (Clock::now() < end) {
        const auto start = Clock::now();
        // From 127.0.0.2: a raw connection, since httplib's client binds no source address.
        testsupport::Connection c = testsupport::ConnectToLoopback(server.WebPort(), "127.0.0.2");
        send(c.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
        const std::string answer = ReadHead(c.Fd(), 3000ms);
        const auto took = Clock::now() - start;
        longest = std::max(longest, took);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 80);
        EXPECT_LT(took, 1s) << "after " << answered << " answers";
        ++answered;
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    loris.join();
    std::printf("slowest /api/devices beside %d slow connections: %.0f ms over %d requests\n",
                kSlow, std::chrono::duration<double, std::milli>(longest).count(), answered);
    ASSERT_TRUE(streamer.Finish());
    const std::size_t all = streamer.Sent() + 1u;
    EXPECT_TRUE(WaitUntil([&] { return server.Rows().size() == all; })) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
}

// 60 clients ask for the most rows a query may give at once, from a database of 30,000 long
// rows: every answer is whole and streamed (chunked, a page of rows at a time, never held
// whole), and ingest stores every message meanwhile. The server's peak memory is printed;
// quorvel-server-web-bench --queries measures it.
// Sixty answers of many rows at once, from each database kind.
class LargeQueriesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LargeQueriesTest, ManyLargeQueriesAtOnceHoldLittleMemory) {
    const bool postgresql = std::string(GetParam()) == "postgresql";
    if (testsupport::Emulated() && postgresql) {
        // Sixty answers through four read connections took over a minute under qemu on two
        // cores, even of 1000 rows; the native trees run it.
        GTEST_SKIP() << "too slow under qemu";
    }
    testsupport::TempDir dir;
#ifdef QUORVEL_SANITIZED
    // A sanitizer's tree on two cores: the same answers, streamed, in less time.
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
    // Fewer rows under sanitizers and qemu. PostgreSQL's answers go four at a time, as many as
    // its read connections: under ThreadSanitizer on two cores 5000 took more than 60 s, and
    // sixty of 1000 rows 53 to 60 s. Twenty still wait in turn for the four.
    const bool slow = kSanitized || testsupport::Emulated();
    const int kRows = !slow ? 30000 : postgresql ? 1000 : 5000;
    const int kClients = slow && postgresql ? 20 : 60;
    std::vector<MessageRow> rows;
    for (int i = 0; i < kRows; ++i) {
        MessageRow row;
        row.receivedAt = "2026-01-01T00:00:00." + std::to_string(100000 + i) + "Z";
        row.device = "127.0.0.5";
        row.peer = "127.0.0.5:4000";
        row.channel = 2;
        row.kind = "reading";
        row.raw = std::string(200, 'x');
        row.valid = false;
        row.fault = "not a reading: " + std::string(40, 'y');
        rows.push_back(std::move(row));
    }
    const std::string db = testing::DatabaseOfKind(GetParam(), dir, "server.db");
    if (db.empty()) GTEST_SKIP() << "built without PostgreSQL";
    OpenStore(db)->Insert(rows);
    ServerRun server(ServerRun::Database{db}, {"--quiet", "--http", "127.0.0.1:0"});
    ASSERT_NE(server.WebPort(), 0) << server.Log();
    const long before = PeakMib(server.Child().Pid());
    Streamer streamer(server.Port());
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int i = 0; i < kClients; ++i) {
        // Ten from each address: within the limit per address.
        const std::string from = "127.0.0." + std::to_string(10 + i / 10);
        clients.emplace_back([&, from] {
            testsupport::Connection c = testsupport::ConnectToLoopback(server.WebPort(), from);
            const std::string request =
                "GET /api/messages?limit=100000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            send(c.Fd(), request.data(), request.size(), MSG_NOSIGNAL);
            std::size_t bytes = 0;
            std::string tail;
            char buffer[65536];
            for (;;) {
                pollfd p{c.Fd(), POLLIN, 0};
                if (poll(&p, 1, 60000) <= 0) break;
                const ssize_t n = recv(c.Fd(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                if (bytes == 0) {
                    const std::string head(buffer, static_cast<std::size_t>(n));
                    if (head.rfind("HTTP/1.1 200", 0) != 0) break;
                    const auto end = head.find("\r\n\r\n");
                    if (head.substr(0, end).find("Transfer-Encoding: chunked") ==
                        std::string::npos) {
                        break;
                    }
                }
                bytes += static_cast<std::size_t>(n);
                tail = tail.substr(tail.size() > 64 ? tail.size() - 64 : 0) +
                       std::string(buffer, static_cast<std::size_t>(n));
            }
            // Each of the rows is longer than 300 bytes as JSON; the answer ends whole.
            if (bytes > kRows * 300u && tail.find("]}\n") != std::string::npos) ++whole;
        });
    }
    for (auto& client : clients) client.join();
    const long peak = PeakMib(server.Child().Pid());
    std::printf("peak RSS %ld MiB (at start %ld MiB) with %d queries of %d rows at once\n", peak,
                before, kClients, kRows);
    EXPECT_EQ(whole, kClients);
    if (kRows == 30000) {
        // Held whole, the answers took 1 GB (SQLite) and 2.3 GB (PostgreSQL). Four at a time,
        // PostgreSQL's peak grows as cores get fewer, the four reads then overlapping whole:
        // 253 MiB on ten cores, up to 426 on two and 436 on one.
        EXPECT_LT(peak - before, 600) << "MiB";
    }
    ASSERT_TRUE(streamer.Finish());
    const std::size_t all = kRows + streamer.Sent() + 1u;
    EXPECT_TRUE(WaitUntil([&] { return server.Rows().size() == all; })) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(WebAbuseTest, LargeQueriesTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvel::server
