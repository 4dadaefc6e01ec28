// The server with reader processes (--threads): more connections than one process's descriptors
// hold, each connection's rows whole and in order, the stop, and a reader that dies.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using testing::CountOf;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

// The reader that logged the connection of peer ("... reader K: peer NAME: connected"); 0: none.
int ReaderOf(const std::string& log, const std::string& peer) {
    std::smatch match;
    const std::regex connected("reader ([0-9]+): peer " +
                               std::regex_replace(peer, std::regex("\\."), "\\.") + ": connected");
    return std::regex_search(log, match, connected) ? std::stoi(match[1]) : 0;
}

// The readers' process ids, in the order of their numbers, from the first log line.
std::vector<pid_t> ReaderPids(const std::string& log) {
    std::smatch match;
    std::vector<pid_t> pids;
    if (!std::regex_search(log, match, std::regex("reader processes \\(pids ([0-9 ]+)\\)"))) {
        return pids;
    }
    std::istringstream list(match[1].str());
    for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
    return pids;
}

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
    const auto asked = std::chrono::steady_clock::now();
    const int status = server.Stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    sending = false;
    // A sender blocked in send fails once the server's end is gone.
    if (status < 0) server.Child().Signal(SIGKILL);
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(status, 0) << server.Log();
    // The stop reads for at most a second; storing the rest takes far less than this bound.
    EXPECT_LT(took, std::chrono::seconds(15));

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

// A reader killed by SIGKILL: the main process says which and how, stops the others and exits
// with status 1. What was committed stays; what the other readers read is stored; the rows of
// the killed reader's connections are whole from their first count on.
TEST_F(ReaderTest, AReaderThatDiesStopsTheServerWithStatusOne) {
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
    ASSERT_EQ(kill(pids[victim - 1], SIGKILL), 0);
    for (const auto& peer : peers) peer->Send(Counts(kFirst + 1, 2 * kFirst));
    ASSERT_EQ(testing::ExitCode(server.Child()), 1) << server.Log();

    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, "reader " + std::to_string(victim) + " (pid " +
                               std::to_string(pids[victim - 1]) +
                               ") was killed by signal 9 (Killed); stopping the server"),
              1u)
        << log;
    const auto rows = server.Rows();
    EXPECT_GE(rows.size(), kCommitted);
    EXPECT_EQ(CountOf(log, "stored "), 1u) << log;
    const auto values = ValuesByPeer(rows);
    for (const auto& peer : peers) {
        const auto stored = values.find(peer->Name());
        ASSERT_NE(stored, values.end()) << peer->Name();
        ASSERT_GE(stored->second.size(), static_cast<std::size_t>(kFirst)) << peer->Name();
        EXPECT_EQ(stored->second, Counted(1, stored->second.size())) << peer->Name();
        if (ReaderOf(log, peer->Name()) != victim) {
            EXPECT_EQ(MessagesRead(log, peer->Name()),
                      static_cast<long long>(stored->second.size()) + 1)
                << peer->Name();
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

// The web view lives in one process: with readers it is off, and asking for it is refused.
TEST_F(ReaderTest, TheWebViewNeedsOneProcess) {
    ServerRun server(dir_, {"--quiet", "--threads", "2"});
    EXPECT_NE(server.Log().find("web view off"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
    const std::string help = [] {
        testsupport::Process child(testsupport::TargetCommand({QUORVEL_SERVER_PATH, "--help"}));
        testing::ExitCode(child);
        return child.Out();
    }();
    if (help.find("--dygraphs-dir") == std::string::npos) GTEST_SKIP() << "built without it";
    testsupport::Process refused(
        testsupport::TargetCommand({QUORVEL_SERVER_PATH, "--threads", "2", "--http", "127.0.0.1:0",
                                    "--db", (dir_ / "never.db").string()}));
    EXPECT_EQ(testing::ExitCode(refused), 2);
    EXPECT_NE(refused.Err().find("--http 127.0.0.1:0: the web view runs in a single process: "
                                 "give --http off with --threads 2"),
              std::string::npos)
        << refused.Err();
}

}  // namespace
}  // namespace quorvel::server
