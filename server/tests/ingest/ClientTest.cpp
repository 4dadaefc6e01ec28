// quorvel-server against the real Quorvel program on the simulated board.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

std::vector<MessageRow> OfChannel(const std::vector<MessageRow>& rows, const std::string& device,
                                  int channel) {
    std::vector<MessageRow> out;
    for (const auto& row : rows) {
        if (row.device == device && row.channel == channel) out.push_back(row);
    }
    return out;
}

// The program's threads share standard output without a lock, so another thread's text may come
// between the pieces of a line: only the lines that came out whole are compared. True when
// those, less at most `unsent` at the end (printed before they were sent), come in the order
// they were stored.
template <typename T>
bool WholeLinesInOrder(const std::vector<T>& stored, const std::vector<T>& printed,
                       std::size_t unsent) {
    std::size_t matched = 0;
    for (std::size_t next = 0; matched < printed.size(); ++matched, ++next) {
        while (next < stored.size() && !(stored[next] == printed[matched])) ++next;
        if (next == stored.size()) break;
    }
    return printed.size() - matched <= unsent;
}

class ClientTest : public ::testing::Test {
  protected:
    void StartClient(std::uint16_t port) {
        client_ = std::make_unique<testsupport::Process>(
            testsupport::ProgramCommand({"127.0.0.1", std::to_string(port)}),
            testsupport::SimBoardEnvironment(sim_.Path().string()));
    }

    // Ends the client and the server, then checks that every message the client
    // sent is a row of device 127.0.0.1, in order, with the right channel, kind and value.
    void StopAndCheck(ServerRun& server, bool expectTime) {
        client_->Signal(SIGTERM);
        ASSERT_TRUE(client_->Wait(10s));
        ASSERT_TRUE(WaitUntil([&] {
            const std::string log = server.Log();
            return CountOf(log, "127.0.0.1:") > 0 &&
                   std::regex_search(log, std::regex("channel 2: closed by peer"));
        }));
        ASSERT_EQ(server.Stop(), 0) << server.Log();
        const auto rows = server.Rows({"127.0.0.1", std::nullopt});
        const std::string out = client_->Out();

        for (int channel = 0; channel < 3; ++channel) {
            const auto mine = OfChannel(rows, "127.0.0.1", channel);
            ASSERT_FALSE(mine.empty()) << "no rows on channel " << channel;
            EXPECT_EQ(mine[0].kind, "greeting");
            EXPECT_EQ(mine[0].raw, std::vector<std::string>({"ZERO\n", "ONE\n", "TWO\n"})[channel]);
            for (const auto& row : mine) {
                EXPECT_TRUE(row.valid) << row.raw;
                EXPECT_EQ(row.peer, mine[0].peer) << "one connection per channel";
            }
        }
        for (const auto& row : rows) EXPECT_TRUE(row.channel.has_value()) << row.raw;

        // Channel 0: the client sends a count on each change; it prints the counter every cycle.
        std::vector<std::int64_t> sentCounts;
        for (const auto& row : OfChannel(rows, "127.0.0.1", 0)) {
            if (row.kind == "greeting") continue;
            EXPECT_EQ(row.kind, "count");
            sentCounts.push_back(row.value.value_or(-1));
        }
        std::vector<std::int64_t> printedCounts;
        const std::regex countLine("(?:^|\n)PushButtonCount = (-?[0-9]+)(?=\n)");
        for (std::sregex_iterator it(out.begin(), out.end(), countLine), end; it != end; ++it) {
            const std::int64_t count = std::stoll((*it)[1]);
            if (printedCounts.empty() || printedCounts.back() != count) {
                printedCounts.push_back(count);
            }
        }
        EXPECT_FALSE(sentCounts.empty());
        for (std::size_t i = 0; i < sentCounts.size(); ++i) {
            EXPECT_EQ(sentCounts[i], static_cast<std::int64_t>(i + 1));
        }
        // Sent before it is printed: the last one sent may not have been printed yet.
        EXPECT_TRUE(WholeLinesInOrder(sentCounts, printedCounts, 0))
            << ::testing::PrintToString(sentCounts) << " stored, printed "
            << ::testing::PrintToString(printedCounts);
        ASSERT_FALSE(printedCounts.empty());
        EXPECT_LE(sentCounts.back() - printedCounts.back(), 1);
        EXPECT_GE(sentCounts.back() - printedCounts.back(), 0);

        // Channel 2: the client prints a reading, then sends it.
        std::vector<std::string> sentReadings;
        for (const auto& row : OfChannel(rows, "127.0.0.1", 2)) {
            if (row.kind == "greeting") continue;
            EXPECT_EQ(row.kind, "reading");
            sentReadings.push_back(row.label.value_or("?") +
                                   std::to_string(row.value.value_or(-1)));
        }
        std::vector<std::string> printedReadings;
        const std::regex readingLine(
            "(?:^|\n)Dec Val (Potentiometer|Thermometer) = ([0-9]+)(?=\n)");
        for (std::sregex_iterator it(out.begin(), out.end(), readingLine), end; it != end; ++it) {
            printedReadings.push_back((*it)[1].str() + (*it)[2].str());
        }
        ASSERT_GE(sentReadings.size(), 4u);
        // Printed before it is sent: the last one printed may never have been sent.
        EXPECT_TRUE(WholeLinesInOrder(sentReadings, printedReadings, 1))
            << sentReadings.size() << " stored, " << printedReadings.size() << " printed";
        for (std::size_t i = 0; i < sentReadings.size(); ++i) {
            EXPECT_EQ(sentReadings[i].rfind(i % 2 ? "Thermometer" : "Potentiometer", 0), 0u);
        }

        // Channel 1: time messages, stored as the instant they name.
        const auto times = OfChannel(rows, "127.0.0.1", 1);
        if (expectTime) {
            ASSERT_GE(times.size(), 2u);
            for (std::size_t i = 1; i < times.size(); ++i) {
                EXPECT_EQ(times[i].kind, "time");
                ASSERT_TRUE(times[i].instant);
                // The instant agrees with the time of receipt to within seconds.
                EXPECT_EQ(times[i].instant->substr(0, 15), times[i].receivedAt.substr(0, 15));
            }
        }
    }

    testsupport::TempDir dir_;
    testsupport::TempDir sim_;
    std::unique_ptr<testsupport::Process> client_;
};

TEST_F(ClientTest, EveryMessageTheClientSentIsARowInOrder) {
    ServerRun server(dir_);
    sim_.Write("pin1", "1");  // raise held: 1, 2, 3, ... every 500 ms
    StartClient(server.Port());
    std::this_thread::sleep_for(1800ms);
    sim_.Write("pin1", "0");
    // The first time message comes 5 s after the greeting.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Live(), " ch1 time ") >= 1; }, 10s))
        << server.Log();
    StopAndCheck(server, true);
}

TEST_F(ClientTest, HostilePeersBesideTheClientLeaveItsRowsIntact) {
    ServerRun server(dir_, {"--quiet"});
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<Peer>(server.Port(), "127.0.0.2"));
    sim_.Write("pin1", "1");
    StartClient(server.Port());
    std::vector<std::unique_ptr<Peer>> hostile;
    for (int round = 0; round < 10; ++round) {
        auto garbage = std::make_unique<Peer>(server.Port(), "127.0.0.2");
        garbage->Send(std::string("\x00\xff\x01", 3) + std::string(round * 50, '\x80'));
        auto overLong = std::make_unique<Peer>(server.Port(), "127.0.0.3");
        overLong->Send("TWO\n" + std::string(1, '\0') + std::string(5000, '9'));
        hostile.push_back(std::move(garbage));
        hostile.push_back(std::move(overLong));
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    for (const auto& peer : hostile) EXPECT_TRUE(peer->ClosedByServer());
    StopAndCheck(server, false);
    EXPECT_EQ(server.Rows({"127.0.0.3", std::nullopt}).size(), 20u);
}

// Connections that never greet, more than the server has descriptors for, from two
// addresses: the client that comes afterwards is served in full.
TEST_F(ClientTest, IdleConnectionsDoNotLockTheClientOut) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int count = static_cast<int>(std::min<rlim_t>(2000, limit.rlim_cur - 100));
    ServerRun server(dir_, {"--quiet"}, "server", testing::DescriptorLimit(count / 2));
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<Peer>(server.Port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
    }
    sim_.Write("pin1", "1");
    StartClient(server.Port());
    std::this_thread::sleep_for(1800ms);
    sim_.Write("pin1", "0");
    StopAndCheck(server, false);
}

TEST_F(ClientTest, AllowListThatExcludesTheClientRefusesIt) {
    ServerRun server(dir_, {"--allow", "127.0.0.2/32", "--allow", "::1/128"});
    StartClient(server.Port());
    // The client learns of the refusal at one of its next writes and ends.
    const auto ending = client_->Wait(15s);
    ASSERT_TRUE(ending);
    EXPECT_FALSE(ending->exited && ending->code == 0);
    // It may end at its first refused channel, before it opens the others.
    EXPECT_GE(CountOf(server.Log(), "refused peer 127.0.0.1:"), 1u) << server.Log();
    EXPECT_EQ(CountOf(server.Log(), ": connected"), 0u) << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_TRUE(server.Rows().empty());
}

}  // namespace
}  // namespace quorvel::server
