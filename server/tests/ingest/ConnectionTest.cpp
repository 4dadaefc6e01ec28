// The server program's connection handling under pressure: limits, the greeting
// time-out, a stop under load, peers that vanish at once, a standard output nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::CountOf;
using testing::DescriptorLimit;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::size_t> RowsPerPeer(const ServerRun& server) {
    std::map<std::string, std::size_t> rows;
    for (const auto& row : server.Rows()) ++rows[row.peer];
    return rows;
}

class ConnectionTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir_;
};

struct LimitCase {
    const char* name;
    std::vector<std::string> args;
    int descriptors;                // the server's descriptor limit; 0 leaves the test's
    std::vector<const char*> from;  // peers connect from these, in turn
    int peers;
    std::optional<std::size_t> served;  // exactly this many are served
    const char* episode;                // the log line that opens an episode
    bool outOfDescriptors = false;      // the server runs out of them
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public ConnectionTest, public ::testing::WithParamInterface<LimitCase> {};

// Every peer is either served (its messages stored, the connection kept) or closed
// at once without a row; none is left unread. Each episode of refusals is one log line.
TEST_P(LimitTest, ConnectionsOverALimitAreClosedAtOnce) {
    const LimitCase& c = GetParam();
    std::vector<std::string> prefix;
    if (c.outOfDescriptors &&
        std::string(QUORVEL_SANITIZE).find("undefined") != std::string::npos) {
        // UBSan's check of an object's dynamic type opens a pipe to test the memory; in a
        // process without a free descriptor that fails, and it reports a false type fault.
        GTEST_SKIP() << "a process out of descriptors cannot run under UBSan";
    }
    if (c.descriptors) {
        const auto limit = DescriptorLimit(c.descriptors);
        prefix.insert(prefix.end(), limit.begin(), limit.end());
    }
    ServerRun server(dir_, c.args, "server", prefix);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < c.peers; ++i) {
        peers.push_back(std::make_unique<Peer>(server.Port(), c.from[i % c.from.size()]));
        peers.back()->Send(
            "ZERO\n\0"
            "1\0"s);
    }
    // Sorts the peers into served and closed; waits for the undecided ones.
    auto sort = [&](std::vector<Peer*> all, std::vector<Peer*>& served,
                    std::vector<Peer*>& closed) {
        served.clear();
        closed.clear();
        std::vector<Peer*> open;
        const bool decided = WaitUntil([&] {
            const auto rows = RowsPerPeer(server);
            open.clear();
            for (Peer* peer : all) {
                const auto it = rows.find(peer->Name());
                if (it != rows.end() && it->second >= 2) {
                    served.push_back(peer);
                } else if (peer->ClosedNow()) {
                    closed.push_back(peer);
                } else {
                    open.push_back(peer);
                }
            }
            if (!open.empty()) served.clear(), closed.clear();
            return open.empty();
        });
        return decided ? 0u : open.size();
    };
    std::vector<Peer*> all;
    for (auto& peer : peers) all.push_back(peer.get());
    std::vector<Peer*> served, closed;
    ASSERT_EQ(sort(all, served, closed), 0u) << "peers neither served nor closed\n" << server.Log();
    std::cout << c.name << ": " << served.size() << " served, " << closed.size()
              << " closed at once\n";
    if (c.served) {
        EXPECT_EQ(served.size(), *c.served);
    }
    EXPECT_GT(served.size(), 0u);
    EXPECT_GT(closed.size(), 0u);
    const auto rows = RowsPerPeer(server);
    for (Peer* peer : closed) EXPECT_EQ(rows.count(peer->Name()), 0u);
    // The log is read by a thread of the test's own: wait for it to catch up.
    EXPECT_TRUE(WaitUntil([&] { return CountOf(server.Log(), c.episode) == 1; })) << server.Log();
    for (Peer* peer : served) EXPECT_FALSE(peer->ClosedNow());

    // Room again: the episode ends, new peers are served, the next refusal opens another.
    for (int i = 0; i < 3; ++i) {
        served.back()->Close();
        served.pop_back();
    }
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Log(), "messages read") >= 3; }))
        << server.Log();
    std::vector<std::unique_ptr<Peer>> later;
    for (int i = 0; i < 4; ++i) {
        later.push_back(std::make_unique<Peer>(server.Port(), c.from[0]));
        later.back()->Send(
            "ZERO\n\0"
            "1\0"s);
        std::vector<Peer*> laterServed, laterClosed;
        ASSERT_EQ(sort({later.back().get()}, laterServed, laterClosed), 0u);
        EXPECT_EQ(laterServed.size(), i < 3 ? 1u : 0u) << "later peer " << i;
        if (!laterServed.empty()) served.push_back(laterServed[0]);
    }
    EXPECT_TRUE(WaitUntil([&] { return CountOf(server.Log(), c.episode) == 2; })) << server.Log();

    // A stop in that state still stores everything the served peers sent.
    for (Peer* peer : served) ASSERT_TRUE(peer->Send("2\0"s));
    for (Peer* peer : served) ASSERT_TRUE(peer->WaitAcked());
    ASSERT_EQ(server.Stop(), 0) << server.Log();
    const auto stored = RowsPerPeer(server);
    for (Peer* peer : served) {
        const auto it = stored.find(peer->Name());
        EXPECT_EQ(it == stored.end() ? 0 : it->second, 3u) << peer->Name();
    }
}

const std::vector<const char*> kEight = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                         "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(LimitCase{"max_connections",
                                {"--max-connections", "20"},
                                0,
                                {"127.0.0.2", "127.0.0.3"},
                                30,
                                20,
                                "connection limit of 20 reached"},
                      LimitCase{"max_per_address",
                                {"--max-per-address", "10"},
                                0,
                                {"127.0.0.2"},
                                15,
                                10,
                                "127.0.0.2 has 10 connections"},
                      // The default limit leaves descriptors in reserve: 256 - 64.
                      LimitCase{"default_under_256_descriptors",
                                {},
                                256,
                                kEight,
                                240,
                                192,
                                "connection limit of 192 reached"},
                      LimitCase{"past_the_descriptor_limit",
                                {"--max-connections", "100000"},
                                256,
                                kEight,
                                320,
                                std::nullopt,
                                "out of descriptors",
                                true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, APeerThatDoesNotGreetInTimeIsClosed) {
    ServerRun server(dir_, {"--greeting-timeout", "0.5"});
    Peer silent(server.Port());
    Peer partial(server.Port());
    Peer greeted(server.Port());
    ASSERT_TRUE(partial.Send("ZE"));
    ASSERT_TRUE(greeted.Send("ONE\n\0"s));
    EXPECT_TRUE(silent.ClosedByServer(3s));
    EXPECT_TRUE(partial.ClosedByServer(1s));
    // After the greeting, silence is fine: channel 0 may be quiet for hours.
    EXPECT_FALSE(greeted.ClosedByServer(1s));
    const std::string log = server.Log();
    EXPECT_EQ(CountOf(log, silent.Name() + ": no greeting within 0.5 s"), 1u) << log;
    EXPECT_EQ(CountOf(log, partial.Name() + ": no greeting within 0.5 s"), 1u) << log;
    ASSERT_EQ(server.Stop(), 0);
    const auto rows = server.Rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        if (row.peer == partial.Name()) {
            EXPECT_EQ(row.kind, "unterminated");
            EXPECT_EQ(row.raw, "ZE");
            EXPECT_EQ(row.fault, "no greeting within 0.5 s");
        } else {
            EXPECT_EQ(row.peer, greeted.Name());
            EXPECT_EQ(row.kind, "greeting");
        }
    }
}

// The time of a log line, from its leading UTC stamp (2024-03-05T13:07:09.123456Z).
std::chrono::system_clock::time_point LoggedAt(const std::string& line) {
    std::tm tm{};
    if (line.size() < 26 || strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
        ADD_FAILURE() << "no time stamp: " << line;
        return {};
    }
    return std::chrono::system_clock::from_time_t(timegm(&tm)) +
           std::chrono::microseconds(std::stoi(line.substr(20, 6)));
}

double SecondsBetween(std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Peers stream counts flat out, and go on until the server has gone: SIGTERM must be
// taken at once, the stop must read for no longer than its 1 s and end although the
// peers never stop, and what is stored is each stream's start, whole messages only.
// The stop's length itself, mostly storing what was read, is printed: it is the
// machine's speed (a few seconds here, more under a sanitizer on two busy cores).
TEST_F(ConnectionTest, SigtermUnderLoadStopsPromptlyAtMessageBoundaries) {
    ServerRun server(dir_, {"--quiet"});
    constexpr int kPeers = 16;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Peer>(server.Port(), kEight[i % kEight.size()]));
    }
    // Longer than the wait for the exit below: a stop that read on until its peers were
    // done would still be running when that wait ends.
    constexpr auto kSendFor = 150s;
    constexpr auto kExitWithin = 90s;
    std::atomic<bool> quit{false};
    std::vector<std::thread> senders;
    for (auto& peer : peers) {
        senders.emplace_back([&quit, p = peer.get(), kSendFor] {
            // Counts of varying length, sent in large writes, until the server goes away.
            std::string stream = "ZERO\n"s + '\0';
            std::int64_t next = 1;
            const auto end = Clock::now() + kSendFor;
            while (!quit && Clock::now() < end) {
                while (stream.size() < 60000) stream += std::to_string(next++) + '\0';
                if (!p->Send(stream)) return;
                stream.clear();
            }
        });
    }
    const bool streaming = WaitUntil([&] { return server.Rows().size() > 20000; }, 60s);
    const auto signalledAt = std::chrono::system_clock::now();
    const auto start = Clock::now();
    if (streaming) server.Child().Signal(SIGTERM);
    const int code = streaming ? testing::ExitCode(server.Child(), kExitWithin) : -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    quit = true;
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(streaming) << server.Log();
    ASSERT_EQ(code, 0) << "no exit within " << seconds << " s\n" << server.Log();
    std::cout << "SIGTERM to exit under load: " << seconds << " s\n";

    // The stop is logged at once: the log line's time is that of the signal.
    const std::string log = server.Log();
    const auto at = log.find(" quorvel-server: got SIGTERM");
    ASSERT_NE(at, std::string::npos) << log;
    const auto stopLoggedAt = LoggedAt(log.substr(log.rfind('\n', at) + 1, 26));
    const double late = SecondsBetween(signalledAt, stopLoggedAt);
    std::cout << "SIGTERM logged after " << late << " s\n";
    EXPECT_LT(late, 1.0) << log;

    // Every connection was closed by the stop once its 1 s of reading was up (with
    // two seconds' grace for a busy machine, more for an emulated server).
    std::istringstream lines(log);
    int closedByStop = 0;
    double lastClose = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(": server stopping; ") == std::string::npos) continue;
        ++closedByStop;
        lastClose = std::max(lastClose, SecondsBetween(stopLoggedAt, LoggedAt(line)));
    }
    EXPECT_EQ(closedByStop, kPeers) << log;
    std::cout << "last connection closed " << lastClose << " s after the stop began\n";
    EXPECT_LT(lastClose, testsupport::Emulated() ? 6.0 : 3.0) << log;

    std::map<std::string, std::vector<MessageRow>> byPeer;
    for (auto& row : server.Rows()) byPeer[row.peer].push_back(std::move(row));
    std::size_t total = 0;
    for (const auto& [peer, rows] : byPeer) {
        SCOPED_TRACE(peer);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].kind, "greeting");
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].kind, "count") << "row " << i << " " << rows[i].raw;
            ASSERT_TRUE(rows[i].valid);
            ASSERT_EQ(rows[i].value, static_cast<std::int64_t>(i)) << "gap before row " << i;
        }
        total += rows.size();
    }
    std::cout << "stored " << total << " rows of " << byPeer.size() << " peers\n";
    EXPECT_EQ(CountOf(log, "got SIGTERM"), 1u);
}

// Connections that greet, send and reset before the server gets to them keep the
// address they were accepted from.
// Peers that connected and sent while the server could not take them (here: it is
// stopped by SIGSTOP) wait in the listen queue with their bytes acknowledged; a stop
// that comes before the server takes them must still keep what they sent.
TEST_F(ConnectionTest, AStopKeepsWhatPeersStillInTheListenQueueSent) {
    ServerRun server(dir_, {"--quiet"});
    server.Child().Signal(SIGSTOP);
    std::vector<std::unique_ptr<Peer>> peers;
    for (const char* from : kEight) {
        peers.push_back(std::make_unique<Peer>(server.Port(), from));
        ASSERT_TRUE(peers.back()->SendMessages({"TWO\n", "Potentiometer1", "Thermometer2"}));
        ASSERT_TRUE(peers.back()->WaitAcked());
    }
    server.Child().Signal(SIGTERM);
    server.Child().Signal(SIGCONT);
    ASSERT_EQ(testing::ExitCode(server.Child()), 0) << server.Log();
    std::map<std::string, std::vector<std::string>> kinds;
    for (const auto& row : server.Rows()) kinds[row.peer].push_back(row.kind);
    for (const auto& peer : peers) {
        EXPECT_EQ(kinds[peer->Name()], (std::vector<std::string>{"greeting", "reading", "reading"}))
            << peer->Name() << "\n"
            << server.Log();
    }
}

TEST_F(ConnectionTest, APeerThatResetsAtOnceKeepsItsAddress) {
    ServerRun server(dir_, {"--quiet"});
    // While the server is stopped, the kernel completes the connections, takes their
    // bytes and their resets; the server then accepts them all at once.
    server.Child().Signal(SIGSTOP);
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        Peer peer(server.Port(), "127.0.0.4");
        names.push_back(peer.Name());
        ASSERT_TRUE(
            peer.Send("ZERO\n\0"
                      "7\0"s));
        peer.Reset();
    }
    server.Child().Signal(SIGCONT);
    const bool allStored = WaitUntil([&] { return server.Rows().size() >= 2 * names.size(); }, 5s);
    ASSERT_EQ(server.Stop(), 0);
    // A reset frees its port at once, so a later connection may get the same one.
    std::map<std::string, std::size_t> expected;
    for (const std::string& name : names) expected[name] += 2;
    EXPECT_EQ(RowsPerPeer(server), expected) << server.Log();
    EXPECT_TRUE(allStored);
    for (const auto& row : server.Rows()) EXPECT_EQ(row.device, "127.0.0.4");
}

// Standard output is a pipe that nobody reads: ingest goes on, the stop is prompt,
// and every live line is either in the pipe or counted as dropped.
TEST_F(ConnectionTest, AStandardOutputNobodyReadsDoesNotStallTheServer) {
    const std::string fifo = (dir_ / "live").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ServerRun server(dir_, {}, "server", {"/bin/sh", "-c", "exec \"$@\" > " + fifo, "sh"});
    Peer peer(server.Port());
    constexpr int kMessages = 5000;
    std::string stream = "ZERO\n"s + '\0';
    for (int i = 1; i <= kMessages; ++i) stream += std::to_string(i) + '\0';
    ASSERT_TRUE(peer.Send(stream));
    ASSERT_TRUE(peer.WaitAcked());
    EXPECT_TRUE(WaitUntil([&] { return server.Rows().size() == kMessages + 1u; }))
        << server.Rows().size() << " rows stored";
    const auto start = Clock::now();
    ASSERT_EQ(testing::ExitCode(server.Child(), 100ms), -1) << "ended early";
    server.Child().Signal(SIGTERM);
    ASSERT_EQ(testing::ExitCode(server.Child(), 10s), 0) << server.Log();
    std::cout << "SIGTERM to exit with a blocked standard output: "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";

    std::string lines;
    char chunk[65536];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) lines.append(chunk, n);
    close(reader);
    const std::string log = server.Log();
    std::size_t dropped = 0;
    const std::regex count("standard output: ([0-9]+) live lines dropped");
    for (std::sregex_iterator it(log.begin(), log.end(), count), end; it != end; ++it) {
        dropped += std::stoul((*it)[1]);
    }
    std::cout << CountOf(lines, "\n") << " live lines written, " << dropped << " dropped\n";
    EXPECT_GT(dropped, 0u) << log;
    EXPECT_EQ(CountOf(lines, "\n") + dropped, kMessages + 1u) << log;
    EXPECT_EQ(lines.back(), '\n');
}

}  // namespace
}  // namespace quorvel::server
