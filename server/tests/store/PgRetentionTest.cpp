// The server program on PostgreSQL with readings in units and retention: calibrated rows stored
// and shown, `prune --db URI` and --keep deleting exactly the old rows.
#include <gtest/gtest.h>

#include <string>

#include "PgServer.h"
#include "common/TimeBound.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"
#include "support/CountRows.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;
using testing::Peer;
using testing::PgServer;
using testing::ServerRun;
using testing::StoredValues;
using testing::TempDir;
using testing::WaitUntil;

// A count received ageSeconds ago.
MessageRow AgedCountRow(std::int64_t ageSeconds, std::int64_t value) {
    return testing::CountRow(FormatUtcMicros(NowMicros() - ageSeconds * 1000000), value);
}

TEST(PgRetention, PruneKeepAndCalibratedReadingsOnPostgreSql) {
    auto& pg = PgServer::Shared();
    const std::string db = pg.NewDatabase();
    // Ten days, three days and an hour old, in an order that is not their age.
    OpenStore(db)->Insert(
        {AgedCountRow(3 * 86400, 3), AgedCountRow(10 * 86400, 10), AgedCountRow(3600, 1)});

    testsupport::Process prune(
        testsupport::TargetCommand({QUORVEL_SERVER_PATH, "prune", "--db", db, "--before", "-2d"}));
    EXPECT_EQ(testing::ExitCode(prune), 0) << prune.Err();
    EXPECT_EQ(prune.Out().rfind("deleted 2 messages received before ", 0), 0u) << prune.Out();
    EXPECT_EQ(StoredValues(db), std::vector<std::int64_t>{1});

    TempDir spill;  // the spill reserve's folder, never the current one
    ServerRun server(ServerRun::Database{db},
                     {"--keep", "30m", "--calibrate", "Thermometer=°C:0.1:0", "--spill-dir",
                      spill.Path().string()});
    ASSERT_TRUE(WaitUntil([&] { return StoredValues(db).empty(); }, 5s)) << server.Log();
    {
        Peer two(server.Port());
        ASSERT_TRUE(two.SendMessages({"TWO\n", "Thermometer223"}));
        ASSERT_TRUE(two.WaitAcked());
        ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Live(), "\n") == 2; })) << server.Live();
    }
    EXPECT_NE(server.Live().find(" ch2 reading Thermometer 223 = 22.3 °C\n"), std::string::npos)
        << server.Live();
    ASSERT_EQ(server.Stop(), 0) << server.Log();
    EXPECT_NE(server.Log().find("deleted 1 messages received before "), std::string::npos)
        << server.Log();
    const auto rows = OpenStore(db, MessageStore::Mode::kRead)->ReadAll();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].scaled, 22.3);
    EXPECT_EQ(rows[1].unit, "°C");
    EXPECT_EQ(pg.Query(db, "SELECT unit FROM messages WHERE kind = 'reading'"), "°C");
}

}  // namespace
}  // namespace quorvel::server
