// The server storing into PostgreSQL while the PostgreSQL server stops and starts again: the
// messages read meanwhile wait in the queue, the writer reconnects with back-off, nothing is lost
// and the log tells each step.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PgServer.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using testing::Peer;
using testing::PgServer;
using testing::ServerRun;
using testing::TempDir;
using testing::WaitUntil;

// Counts first, first + 1, ... on one connection, each message with its NUL.
std::string Counts(int first, int n) {
    std::string stream;
    for (int i = first; i < first + n; ++i) stream += std::to_string(i) + '\0';
    return stream;
}

TEST(PgOutageTest, APostgreSqlRestartMidStreamLosesNothingAndIsLogged) {
    PgServer pg;
    const std::string db = pg.NewDatabase();
    const auto stored = [&] {
        return std::stoi(pg.Query(db, "SELECT count(*) FROM messages WHERE kind = 'count'"));
    };
    constexpr int kPerPhase = 400;
    TempDir spill;  // the spill reserve's folder, never the current one
    ServerRun server(ServerRun::Database{db}, {"--quiet", "--spill-dir", spill.Path().string()});
    Peer peer(server.Port());
    ASSERT_TRUE(peer.Send("ZERO\n"s + '\0' + Counts(1, kPerPhase)));
    ASSERT_TRUE(WaitUntil([&] { return stored() == kPerPhase; })) << server.Log();

    pg.Stop();
    // Sent while PostgreSQL is down, in small pieces over a while, so that the writer fails and
    // retries several times.
    for (int piece = 0; piece < 10; ++piece) {
        const int per = kPerPhase / 10;
        ASSERT_TRUE(peer.Send(Counts(kPerPhase + 1 + piece * per, per)));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(peer.WaitAcked());
    pg.Start();
    ASSERT_TRUE(peer.Send(Counts(2 * kPerPhase + 1, kPerPhase)));
    ASSERT_TRUE(WaitUntil([&] { return stored() == 3 * kPerPhase; })) << server.Log();
    peer.Close();
    EXPECT_EQ(server.Stop(), 0) << server.Log();

    // Every count once, in the order sent.
    std::vector<std::int64_t> values;
    for (const MessageRow& row : server.Rows()) {
        if (row.kind == "count") values.push_back(row.value.value_or(-1));
    }
    ASSERT_EQ(values.size(), static_cast<std::size_t>(3 * kPerPhase));
    for (int i = 0; i < 3 * kPerPhase; ++i) ASSERT_EQ(values[i], i + 1) << "row " << i;

    const std::string log = server.Log();
    // One line per event, each starting with its time: libpq's messages of several lines are
    // joined.
    std::istringstream lines(log);
    const std::regex stamped("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z quorvel-server: .*");
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    EXPECT_NE(log.find("lost the connection to PostgreSQL"), std::string::npos) << log;
    EXPECT_NE(log.find("database write failed: "), std::string::npos) << log;
    EXPECT_GE(testing::CountOf(log, "database still failing (try "), 2u) << log;
    EXPECT_NE(log.find("; next try in "), std::string::npos) << log;
    EXPECT_EQ(testing::CountOf(log, "connected again to PostgreSQL"), 1u) << log;
    EXPECT_NE(log.find("database writes work again after "), std::string::npos) << log;
    EXPECT_NE(log.find("stored " + std::to_string(3 * kPerPhase + 1) + " messages"),
              std::string::npos)
        << log;
}

// With reader processes the first process holds the PostgreSQL connection (opened before the
// readers start) and makes it again; the readers wait for it, and every connection's counts are
// stored once, in order.
TEST(PgOutageTest, WithReadersARestartLosesNothing) {
    PgServer pg;
    const std::string db = pg.NewDatabase();
    const auto stored = [&] {
        return std::stoi(pg.Query(db, "SELECT count(*) FROM messages WHERE kind = 'count'"));
    };
    constexpr int kPeers = 8;
    constexpr int kPerPhase = 200;
    TempDir spill;
    ServerRun server(ServerRun::Database{db},
                     {"--quiet", "--threads", "2", "--spill-dir", spill.Path().string()});
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i);
        peers.push_back(std::make_unique<Peer>(server.Port(), from.c_str()));
        ASSERT_TRUE(peers.back()->Send("ZERO\n"s + '\0' + Counts(1, kPerPhase)));
    }
    ASSERT_TRUE(WaitUntil([&] { return stored() == kPeers * kPerPhase; })) << server.Log();
    pg.Stop();
    for (const auto& peer : peers) ASSERT_TRUE(peer->Send(Counts(kPerPhase + 1, kPerPhase)));
    for (const auto& peer : peers) ASSERT_TRUE(peer->WaitAcked());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer fails meanwhile
    pg.Start();
    for (const auto& peer : peers) ASSERT_TRUE(peer->Send(Counts(2 * kPerPhase + 1, kPerPhase)));
    ASSERT_TRUE(
        WaitUntil([&] { return stored() == 3 * kPeers * kPerPhase; }, std::chrono::seconds(30)))
        << server.Log();
    EXPECT_EQ(server.Stop(), 0) << server.Log();

    std::map<std::string, std::vector<std::int64_t>> values;
    for (const MessageRow& row : server.Rows()) {
        if (row.kind == "count") values[row.peer].push_back(row.value.value_or(-1));
    }
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPeers));
    for (const auto& [peer, counts] : values) {
        ASSERT_EQ(counts.size(), static_cast<std::size_t>(3 * kPerPhase)) << peer;
        for (int i = 0; i < 3 * kPerPhase; ++i) ASSERT_EQ(counts[i], i + 1) << peer;
    }
    const std::string log = server.Log();
    EXPECT_NE(log.find("database write failed: "), std::string::npos) << log;
    EXPECT_EQ(testing::CountOf(log, "connected again to PostgreSQL"), 1u) << log;
}

TEST(PgOutageTest, AStartWithoutItsDatabaseIsRefusedAndShowsNoPassword) {
    TempDir dir;
    // A socket folder where no PostgreSQL listens.
    testsupport::Process server(testsupport::TargetCommand(
        {QUORVEL_SERVER_PATH, "--listen", "127.0.0.1:0", "--spill-dir", dir.Path().string(), "--db",
         "postgresql://quorvel:hunter2@/quorvel?host=" + dir.Path().string()}));
    EXPECT_EQ(testing::ExitCode(server), 1);
    const std::string log = server.Err();
    EXPECT_NE(log.find("error: cannot connect to PostgreSQL postgresql://quorvel@/quorvel?host="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel::server
