// The built quorvel-load against the real quorvel-server, and against its own sink.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Child.h"
#include "TempDir.h"
#ifdef QUORVEL_LOAD_TEST_POSTGRESQL
#include "PgServer.h"
#endif

namespace {

using testsupport::Process;
using testsupport::TempDir;

struct LoadRun {
    int code = -1;
    std::string out, err;
};

LoadRun RunLoad(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUORVEL_LOAD_PATH);
    Process load(arguments);
    const auto ending = load.Wait(std::chrono::seconds(80));
    LoadRun run;
    run.code = ending && ending->exited ? ending->code : -1;
    run.out = load.Out();
    run.err = load.Err();
    return run;
}

// The number on a line of the report, e.g. Figure(out, "messages sent").
long long Figure(const std::string& out, const std::string& name) {
    std::smatch match;
    const std::regex line("(^|\n)" + name + " +([0-9]+)");
    return std::regex_search(out, match, line) ? std::stoll(match[2]) : -1;
}

std::string ServerCommand(const TempDir& dir, const std::string& extra = "",
                          const std::string& name = "load") {
    // No web view: its default port is a fixed one, which two servers cannot share.
    return std::string(QUORVEL_SERVER_PATH) +
           " --quiet --listen 127.0.0.1:{port} --http off --db " + (dir / (name + ".db")).string() +
           " " + extra + " 2>" + (dir / (name + ".log")).string();
}

TEST(LoadRun, EveryMessageOfTwentyClientsIsStoredInOrder) {
    TempDir dir;
    const LoadRun run =
        RunLoad({"--clients", "20", "--seconds", "3", "--first-address", "127.1.10.1", "--spawn",
                 ServerCommand(dir), "--db", (dir / "load.db").string(), "--check"});
    ASSERT_EQ(run.code, 0) << run.out << run.err << dir.Read("load.log");
    // 20 clients at the real cadence: ten readings a second each, and a time now and then.
    EXPECT_GE(Figure(run.out, "messages sent"), 20 * 10 * 3);
    EXPECT_EQ(Figure(run.out, "stored"), Figure(run.out, "messages sent"));
    EXPECT_EQ(Figure(run.out, "lost"), 0);
    EXPECT_NE(run.out.find("order kept           yes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("connections          60 opened of 60, 0 failed"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("status 0"), std::string::npos) << run.out;
}

#ifdef QUORVEL_LOAD_TEST_POSTGRESQL
// A server that stores into PostgreSQL, one process and with reader processes: the generator
// reads the rows back from PostgreSQL and finds every message, in order.
TEST(LoadRun, EveryMessageStoredInPostgresqlIsReadBackInOrder) {
    auto& pg = quorvel::server::testing::PgServer::Shared();
    for (const std::string threads : {"1", "2"}) {
        SCOPED_TRACE("--threads " + threads);
        TempDir dir;
        const std::string uri = pg.NewDatabase();
        const LoadRun run = RunLoad(
            {"--clients", "10", "--seconds", "2", "--first-address", "127.1.60.1", "--spawn",
             std::string(QUORVEL_SERVER_PATH) + " --quiet --listen 127.0.0.1:{port} --http off " +
                 "--threads " + threads + " --db '" + uri + "' 2>" + (dir / "pg.log").string(),
             "--db", uri, "--check"});
        ASSERT_EQ(run.code, 0) << run.out << run.err << dir.Read("pg.log");
        EXPECT_GE(Figure(run.out, "messages sent"), 10 * 10 * 2);
        EXPECT_EQ(Figure(run.out, "stored"), Figure(run.out, "messages sent"));
        EXPECT_EQ(Figure(run.out, "lost"), 0);
        EXPECT_NE(run.out.find("order kept           yes"), std::string::npos) << run.out;
    }
}
#endif

// As fast as possible, over two processes sharing one sink port: the sink sees every message.
TEST(LoadRun, ASinkCountsEveryMessageSentAsFastAsPossible) {
    const LoadRun run = RunLoad({"--clients", "6", "--seconds", "2", "--rate", "max", "--processes",
                                 "2", "--sink", "2", "--first-address", "127.1.30.1", "--check"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // Far more than the real cadence would send in that time.
    EXPECT_GT(Figure(run.out, "messages sent"), 6 * 3 * 1000);
    EXPECT_EQ(Figure(run.out, "stored"), Figure(run.out, "messages sent"));
    EXPECT_EQ(Figure(run.out, "lost"), 0);
    EXPECT_NE(run.out.find("order kept           n/a"), std::string::npos) << run.out;
}

// Two servers, each with its database: the clients alternate between them.
TEST(LoadRun, ClientsSpreadOverTwoServersAreAllStored) {
    TempDir dir;
    const LoadRun run =
        RunLoad({"--clients", "4", "--seconds", "2", "--first-address", "127.1.50.1", "--spawn",
                 ServerCommand(dir, "", "a"), "--spawn", ServerCommand(dir, "", "b"), "--db",
                 (dir / "a.db").string(), "--db", (dir / "b.db").string(), "--check"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Figure(run.out, "lost"), 0);
    const std::string a = dir.Read("a.log");
    const std::string b = dir.Read("b.log");
    for (const char* even : {"peer 127.1.50.1:", "peer 127.1.50.3:"}) {
        EXPECT_NE(a.find(even), std::string::npos) << a;
        EXPECT_EQ(b.find(even), std::string::npos) << b;
    }
    for (const char* odd : {"peer 127.1.50.2:", "peer 127.1.50.4:"}) {
        EXPECT_NE(b.find(odd), std::string::npos) << b;
        EXPECT_EQ(a.find(odd), std::string::npos) << a;
    }
}

// A server that refuses every one of our addresses stores nothing: the run says so and fails.
TEST(LoadRun, LossIsReportedAndFailsTheCheck) {
    TempDir dir;
    const LoadRun run = RunLoad({"--clients", "3", "--seconds", "1", "--first-address",
                                 "127.1.40.1", "--spawn", ServerCommand(dir, "--allow 10.0.0.0/8"),
                                 "--db", (dir / "load.db").string(), "--check"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(Figure(run.out, "stored"), 0) << run.out;
    EXPECT_NE(run.err.find("check failed"), std::string::npos) << run.err;
}

}  // namespace
