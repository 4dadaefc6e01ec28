// Packing killed with SIGKILL at any moment, by `quorvel-server pack` or by a server's
// --pack-after, loses and duplicates nothing: the database stays whole and every export is what
// it was, on every backend; packing again afterwards finishes the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Child.h"
#include "TempDir.h"
#include "common/TimeBound.h"
#include "output/Export.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"
#include "support/ServerRun.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "PgServer.h"
#endif

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;

// Enough for several packing transactions: 2000 rows each on SQLite, 20000 on PostgreSQL.
int Rows(bool postgresql) { return postgresql ? 60000 : 30000; }
int Invalid(int rows) { return (rows - 1) / 997 + 1; }  // stay rows

// Two hours ago on: counts, readings of both labels and now and then an invalid reading, of one
// Pi, interleaved as they arrive, 20 a second.
void Fill(MessageStore& store, int rows) {
    const std::int64_t start = NowMicros() - 2 * 3600'000'000LL;
    std::vector<MessageRow> batch;
    for (int i = 0; i < rows; ++i) {
        MessageRow row;
        row.receivedAt = FormatUtcMicros(start + i * 50'000LL + (i * 7919) % 3001);
        row.device = "10.0.0.7";
        row.valid = true;
        if (i % 997 == 0) {
            row.peer = "10.0.0.7:4002";
            row.channel = 2;
            row.kind = "reading";
            row.raw = "Thermometer007";
            row.valid = false;
            row.fault = "reading: leading zero";
        } else if (i % 10 == 0) {
            row.peer = "10.0.0.7:4000";
            row.channel = 0;
            row.kind = "count";
            row.value = i / 10 - 300;
            row.raw = std::to_string(*row.value);
        } else {
            row.peer = "10.0.0.7:4002";
            row.channel = 2;
            row.kind = "reading";
            row.label = i % 2 ? "Potentiometer" : "Thermometer";
            row.value = (i * 37) % 1024;
            row.raw = *row.label + std::to_string(*row.value);
        }
        batch.push_back(std::move(row));
        if (batch.size() == 1000) {
            store.Insert(batch);
            batch.clear();
        }
    }
    store.Insert(batch);
}

std::string Export(const std::string& db) {
    std::ostringstream text;
    ExportMessages(*OpenStore(db, MessageStore::Mode::kRead), {}, ExportFormat::kJsonl, text);
    return text.str();
}

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* check = nullptr;
    std::string result = "cannot check";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    }
    sqlite3_finalize(check);
    sqlite3_close(db);
    return result;
}

struct Case {
    const char* name;
    bool postgresql;
    bool server;  // killed: a server packing with --pack-after, else `quorvel-server pack`
};

class PackKillTest : public ::testing::TestWithParam<Case> {};

TEST_P(PackKillTest, AKillAtAnyMomentLosesAndDuplicatesNothing) {
    if (testsupport::Emulated()) {
        // What a kill may leave is the databases' own transactions, the same on every target;
        // the packer's code for the target is PackTest's. Under qemu this took four minutes.
        GTEST_SKIP() << "the same on every target, and slow under qemu";
    }
    testsupport::TempDir dir;
    std::string db = (dir / "kill.db").string();
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (GetParam().postgresql) db = testing::PgServer::Shared().NewDatabase();
#else
    if (GetParam().postgresql) GTEST_SKIP() << "built without PostgreSQL";
#endif
    const int kRows = Rows(GetParam().postgresql);
    const int kInvalid = Invalid(kRows);
    Fill(*OpenStore(db), kRows);
    const std::string want = Export(db);
    ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), kRows);

    std::vector<std::string> command = {QUORVEL_SERVER_PATH};
    if (GetParam().server) {
        command.insert(command.end(), {"--db", db, "--listen", "127.0.0.1:0", "--http", "off",
                                       "--quiet", "--pack-after", "1m", "--spill-reserve", "0"});
    } else {
        command.insert(command.end(), {"pack", "--db", db, "--before", "2100-01-01"});
    }
    // Kills ever later, so that they fall at the start, inside transactions and between them,
    // until the packing gets done before the kill.
    int kills = 0;
    int killsHalfWay = 0;  // with some packed and some not
    bool done = false;
    for (int wait = 2; !done && wait < 20000; wait = wait * 3 / 2 + 3) {
        testsupport::Process packing(testsupport::TargetCommand(command));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        const auto counts = OpenStore(db, MessageStore::Mode::kRead)->Counts();
        if (!GetParam().server) {
            done = packing.Wait(0ms).has_value();
        } else {
            done = counts.rows == kInvalid;
        }
        if (!done) {
            packing.Signal(SIGKILL);
            ASSERT_TRUE(packing.Wait(10s).has_value());
            ++kills;
        } else if (GetParam().server) {
            packing.Signal(SIGTERM);
            ASSERT_TRUE(packing.Wait(10s).has_value());
        }
        if (!GetParam().postgresql) {
            ASSERT_EQ(IntegrityCheck(db), "ok") << "after " << wait << " ms";
        }
        const std::string got = Export(db);
        ASSERT_TRUE(got == want) << "after a kill at " << wait
                                 << " ms: " << std::count(got.begin(), got.end(), '\n') << " rows";
        const auto after = OpenStore(db, MessageStore::Mode::kRead)->Counts();
        ASSERT_EQ(after.rows + after.packed, kRows) << "after " << wait << " ms";
        if (!done && after.packed > 0 && after.rows > kInvalid) ++killsHalfWay;
    }
    EXPECT_TRUE(done);
    EXPECT_GE(kills, 3);
    EXPECT_GE(killsHalfWay, 1) << kills << " kills";
    const auto counts = OpenStore(db, MessageStore::Mode::kRead)->Counts();
    EXPECT_EQ(counts.rows, kInvalid);
    EXPECT_EQ(counts.packed, kRows - kInvalid);
}

INSTANTIATE_TEST_SUITE_P(Packers, PackKillTest,
                         ::testing::Values(Case{"pack_on_sqlite", false, false},
                                           Case{"server_on_sqlite", false, true},
                                           Case{"pack_on_postgresql", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::server
