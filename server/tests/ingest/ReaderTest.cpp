// The server with reader processes (--threads): more connections than one process's descriptors
// hold, each connection's rows whole and in order, the stop, and a reader that dies.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ReaderLog.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using testing::CountOf;
using testing::Peer;
using testing::ReaderOf;
using testing::ReaderPids;
using testing::ServerRun;
using testing::WaitUntil;

// The messages the log says a connection's session read, its greeting included; -1: not ended.
long long MessagesRead(const std::string& log, const std::string& peer) {
    std::smatch match;
    const std::regex read("peer " + std::regex_replace(peer, std::regex("\\."), "\\.") +
                          " channel [0-9]: [^\n]*; ([0-9]+) messages read");
    return std::regex_search(log, match, read) ? std::stoll(match[1]) : -1;
}

// Each peer's stored values after its greeting, in the order stored; invalid rows fail the test.
std::map<std::string, std::vector<std::int64_t>> ValuesByPeer(const std::vector<MessageRow>& rows) {
    std::map<std::string, std::vector<std::int64_t>> values;
    std::map<std::string, bool> greeted;
    for (const MessageRow& row : rows) {
        EXPECT_TRUE(row.valid) << row.peer << " " << row.raw;
        if (row.kind == "greeting") {
            EXPECT_FALSE(greeted[row.peer]) << row.peer << " greeted twice";
            EXPECT_TRUE(values[row.peer].empty()) << row.peer << ": rows before its greeting";
            greeted[row.peer] = true;
        } else {
            EXPECT_TRUE(greeted[row.peer]) << row.peer << ": a row before its greeting";
            values[row.peer].push_back(row.value.value_or(-1));
        }
    }
    return values;
}

// first, first + 1, ... count values.
std::vector<std::int64_t> Counted(std::int64_t first, std::size_t count) {
    std::vector<std::int64_t> run(count);
    for (std::size_t i = 0; i < count; ++i) run[i] = first + static_cast<std::int64_t>(i);
    return run;
}

// Counts from..to, each with its NUL.
std::string Counts(int from, int to) {
    std::string bytes;
    for (int i = from; i <= to; ++i) bytes += std::to_string(i) + '\0';
    return bytes;
}

class ReaderTest : public ::testing::Test {
  protected:
    // Peers from ten loopback addresses, each greeted on channel 0.
    std::vector<std::unique_ptr<Peer>> Connect(std::uint16_t port, int peers) {
        std::vector<std::unique_ptr<Peer>> connected;
        for (int i = 0; i < peers; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i % 10);
            connected.push_back(std::make_unique<Peer>(port, from.c_str()));
            EXPECT_TRUE(connected.back()->Send("ZERO\n"s + '\0'));
        }
        return connected;
    }

    testsupport::TempDir dir_;
};

// A process may hold 200 descriptors: one would serve 136 connections, three readers serve 300,
// and every connection's counts are stored whole and in order.
TEST_F(ReaderTest, ReadersServeMoreConnectionsThanOneProcessHolds) {
    constexpr int kPeers = 300;
    constexpr int kRounds = 5;
    constexpr int kPerRound = 4;
    ServerRun server(dir_, {"--quiet", "--threads", "3"}, "server", testing::DescriptorLimit(200));
    ASSERT_NE(server.Log().find("at most 408 connections in 3 reader processes"), std::string::npos)
        << server.Log();
    ASSERT_EQ(ReaderPids(server.Log()).size(), 3u) << server.Log();
    const auto peers = Connect(server.Port(), kPeers);
    // Rounds over every connection, so that their batches interleave.
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& peer : peers) {
            ASSERT_TRUE(peer->Send(Counts(round * kPerRound + 1, (round + 1) * kPerRound)));
        }
    }
    for (const auto& peer : peers) ASSERT_TRUE(peer->WaitAcked(std::chrono::seconds(30)));
    constexpr std::size_t kRows = kPeers * (1 + kRounds * kPerRound);
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == kRows; }, std::chrono::seconds(60)))
        << server.Rows().size() << "\n"
        << server.Log();
    ASSERT_EQ(server.Stop(), 0) << server.Log();

    const std::string log = server.Log();
    EXPECT_EQ(log.find("closing new connections at once"), std::string::npos) << log;
    EXPECT_EQ(CountOf(log, "got SIGTERM"), 1u) << log;
    EXPECT_EQ(CountOf(log, "stored " + std::to_string(kRows) + " messages"), 1u) << log;
    const auto values = ValuesByPeer(server.Rows());
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPeers));
    std::map<int, int> perReader;
    for (const auto& peer : peers) {
        const auto stored = values.find(peer->Name());
        ASSERT_NE(stored, values.end()) << peer->Name();
        EXPECT_EQ(stored->second, Counted(1, kRounds * kPerRound)) << peer->Name();
        ++perReader[ReaderOf(log, peer->Name())];
    }
    EXPECT_EQ(perReader.count(0), 0u) << "a connection no reader logged";
    EXPECT_EQ(perReader.size(), 3u) << "every reader serves a share";
    for (const auto& [reader, count] : perReader) EXPECT_LE(count, 136) << "reader " << reader;
}

// SIGTERM while every peer streams counts: one prompt stop, and every message any reader read
// is stored, in order, as many as the log says each connection read.
TEST_F(ReaderTest, AStopUnderLoadStoresEveryMessageRead) {
    constexpr int kPeers = 24;
    ServerRun server(dir_, {"--quiet", "--threads", "3"});
    const auto peers = Connect(server.Port(), kPeers);
    std::vector<std::string> names;
    for (const auto& peer : peers) names.push_back(peer->Name());
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (const auto& peer : peers) {
        senders.emplace_back([&sending, peer = peer.get()] {
            for (int next = 1; sending; next += 100) {
                if (!peer->Send(Counts(next, next + 99))) return;
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() > 20000u; }, std::chrono::seconds(30)))
        << server.Log();
    // The stop reads for at most a second; storing the rest takes far less than this bound.
    // Under qemu each reader's second of reading and the queue come to about 500,000 rows,
    // which took 14 to 15 s to store; the suite run beside a build failed this test once with 20 s.
    const std::chrono::seconds bound(testsupport::Emulated() ? 60 : 15);
    const auto asked = std::chrono::steady_clock::now();
    const int status = server.Stop(bound + std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - asked;
    sending = false;
    // A sender blocked in send fails once the server's end is gone.
    if (status < 0) server.Child().Signal(SIGKILL);
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(status, 0) << server.Log();
    EXPECT_LT(took, bound);

    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, "got SIGTERM"), 1u) << log;
    EXPECT_EQ(CountOf(log, "database closed"), 1u) << log;
    const auto rows = server.Rows();
    EXPECT_EQ(CountOf(log, "stored " + std::to_string(rows.size()) + " messages"), 1u) << log;
    const auto values = ValuesByPeer(rows);
    std::set<int> readers;
    for (const std::string& name : names) {
        const auto stored = values.find(name);
        ASSERT_NE(stored, values.end()) << name;
        // Whole messages from the first count on, as many as the session read.
        EXPECT_EQ(stored->second, Counted(1, stored->second.size())) << name;
        EXPECT_EQ(MessagesRead(log, name), static_cast<long long>(stored->second.size()) + 1)
            << name;
        readers.insert(ReaderOf(log, name));
    }
    EXPECT_GE(readers.size(), 2u) << log;
}

// A reader killed by SIGKILL: the main process says which and how, with the connections it held
// and the messages it had forwarded unanswered (stored all the same), and starts it again on a
// new socket of the port while the others go on. What was committed stays; the rows of the
// killed reader's connections are whole from their first count on; the other readers'
// connections lose nothing, and new connections are served by all readers. Five deaths within
// a minute stop the server with status 1.
TEST_F(ReaderTest, AReaderThatDiesIsStartedAgainAndOnlyRepeatedDeathsStopTheServer) {
    if (testsupport::Emulated()) {
        GTEST_SKIP() << "qemu-user cannot run a child that a process with threads forked and "
                        "that starts threads of its own (its translator asserts)";
    }
    // The main process forks the new reader while its writer thread runs: ThreadSanitizer (in
    // its tree) lets such a child start threads only when told to.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    struct Restore {
        std::optional<std::string> options;
        ~Restore() {
            if (options) {
                setenv("TSAN_OPTIONS", options->c_str(), 1);
            } else {
                unsetenv("TSAN_OPTIONS");
            }
        }
    } restore{tsan ? std::optional<std::string>(tsan) : std::nullopt};
    setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":die_after_fork=0").c_str(), 1);
    constexpr int kPeers = 30;
    constexpr int kFirst = 50;
    ServerRun server(dir_, {"--quiet", "--threads", "3"});
    const std::vector<pid_t> pids = ReaderPids(server.Log());
    ASSERT_EQ(pids.size(), 3u) << server.Log();
    const auto peers = Connect(server.Port(), kPeers);
    for (const auto& peer : peers) ASSERT_TRUE(peer->Send(Counts(1, kFirst)));
    constexpr std::size_t kCommitted = kPeers * (kFirst + 1);
    ASSERT_TRUE(
        WaitUntil([&] { return server.Rows().size() == kCommitted; }, std::chrono::seconds(30)))
        << server.Log();
    // The reader that serves the first connection dies.
    const int victim = ReaderOf(server.Log(), peers[0]->Name());
    ASSERT_GE(victim, 1) << server.Log();
    std::size_t held = 0;
    for (const auto& peer : peers) held += ReaderOf(server.Log(), peer->Name()) == victim ? 1 : 0;
    ASSERT_EQ(kill(pids[victim - 1], SIGKILL), 0);
    const std::string named = "reader " + std::to_string(victim) + " (pid " +
                              std::to_string(pids[victim - 1]) + ") was killed by signal 9 " +
                              "(Killed) while it held " + std::to_string(held) +
                              " connections and had forwarded ";
    const std::regex again("reader " + std::to_string(victim) +
                           " started again \\(pid ([0-9]+)\\)");
    std::string seen;  // the log that match points into
    std::smatch match;
    ASSERT_TRUE(WaitUntil([&] {
        seen = server.Log();
        return std::regex_search(seen, match, again);
    })) << server.Log();
    pid_t replaced = std::stoi(match[1]);
    EXPECT_EQ(CountOf(server.Log(), named), 1u) << server.Log();
    EXPECT_NE(server.Log().find("; starting it again"), std::string::npos) << server.Log();

    // The others' connections go on; new ones are served, by the new reader too.
    for (const auto& peer : peers) peer->Send(Counts(kFirst + 1, 2 * kFirst));
    const auto later = Connect(server.Port(), kPeers);
    for (const auto& peer : later) ASSERT_TRUE(peer->Send(Counts(1, kFirst)));
    for (const auto& peer : later) ASSERT_TRUE(peer->WaitAcked());
    ASSERT_TRUE(WaitUntil([&] {
        const auto values = ValuesByPeer(server.Rows());
        for (const auto& peer : later) {
            const auto it = values.find(peer->Name());
            if (it == values.end() || it->second.size() != static_cast<std::size_t>(kFirst)) {
                return false;
            }
        }
        return true;
    })) << server.Log();
    bool servedByNew = false;
    for (const auto& peer : later) servedByNew |= ReaderOf(server.Log(), peer->Name()) == victim;
    EXPECT_TRUE(servedByNew) << server.Log();

    // Four more deaths within the minute: the fifth stops the server.
    for (int death = 2; death <= 5; ++death) {
        ASSERT_EQ(kill(replaced, SIGKILL), 0);
        if (death == 5) break;
        ASSERT_TRUE(WaitUntil([&] {
            const std::string log = server.Log();
            std::smatch last;
            for (auto it = std::sregex_iterator(log.begin(), log.end(), again);
                 it != std::sregex_iterator(); ++it) {
                last = *it;
            }
            if (last.empty() || std::stoi(last[1]) == replaced) return false;
            replaced = std::stoi(last[1]);
            return true;
        })) << server.Log();
    }
    ASSERT_EQ(testing::ExitCode(server.Child()), 1) << server.Log();

    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, "5 readers died within a minute: stopping the server"), 1u) << log;
    EXPECT_EQ(CountOf(log, "; starting it again"), 4u) << log;
    const auto rows = server.Rows();
    EXPECT_EQ(CountOf(log, "stored "), 1u) << log;
    const auto values = ValuesByPeer(rows);
    for (const auto& peer : peers) {
        const auto stored = values.find(peer->Name());
        ASSERT_NE(stored, values.end()) << peer->Name();
        ASSERT_GE(stored->second.size(), static_cast<std::size_t>(kFirst)) << peer->Name();
        EXPECT_EQ(stored->second, Counted(1, stored->second.size())) << peer->Name();
        if (ReaderOf(log, peer->Name()) != victim) {
            // Served by a reader that lived: every message it sent.
            EXPECT_EQ(stored->second.size(), static_cast<std::size_t>(2 * kFirst)) << peer->Name();
        }
    }
}

// How many readers, and each one's share: 200 descriptors hold 136 connections in a process.
TEST_F(ReaderTest, TheReadersShareTheConnectionLimit) {
    struct Case {
        std::vector<std::string> args;
        std::string logged;
    };
    const Case cases[] = {
        {{"--threads", "2"},
         "; at most 272 connections in 2 reader processes \\(pids [0-9]+ [0-9]+\\), 136 each "
         "\\(descriptor limit 200\\), 300 per address in each"},
        {{"--threads", "auto", "--max-connections", "300"},
         "; at most 300 connections in 3 reader processes \\(pids [0-9]+ [0-9]+ [0-9]+\\), 100 "
         "each "},
        {{"--threads", "auto", "--max-connections", "100"},
         "; at most 100 connections \\(descriptor limit 200\\), 300 per address$"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServerRun server(dir_, args, "server", testing::DescriptorLimit(200));
        const std::string log = server.Log();
        const std::string first = log.substr(0, log.find('\n'));
        EXPECT_TRUE(std::regex_search(first, std::regex(c.logged))) << c.logged << "\n" << first;
        EXPECT_EQ(server.Stop(), 0) << log;
    }
}

// With readers the web view is served by the main process: asked for, it is on (its pages are
// tested in the web view's tests); not asked for in a test, it is off.
TEST_F(ReaderTest, TheWebViewRunsBesideTheReaders) {
    ServerRun server(dir_, {"--quiet", "--threads", "2"});
    EXPECT_NE(server.Log().find("web view off"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
    const std::string help = [] {
        testsupport::Process child(testsupport::TargetCommand({QUORVEL_SERVER_PATH, "--help"}));
        testing::ExitCode(child);
        return child.Out();
    }();
    if (help.find("--dygraphs-dir") == std::string::npos) GTEST_SKIP() << "built without it";
    ServerRun viewed(dir_, {"--quiet", "--threads", "2", "--http", "127.0.0.1:0"}, "viewed");
    EXPECT_NE(viewed.WebPort(), 0) << viewed.Log();
    EXPECT_NE(viewed.Log().find("reader processes"), std::string::npos) << viewed.Log();
    EXPECT_EQ(viewed.Stop(), 0) << viewed.Log();
}

}  // namespace
}  // namespace quorvel::server
