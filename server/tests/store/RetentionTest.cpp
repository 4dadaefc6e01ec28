// Old rows deleted: `quorvel-server prune` once, and --keep while the server runs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/TimeBound.h"
#include "support/CountRows.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;
using testing::CountRow;
using testing::Peer;
using testing::ServerRun;
using testing::StoredValues;
using testing::WaitUntil;
namespace fs = std::filesystem;

struct Result {
    int code;
    std::string out;
    std::string err;
};

Result Prune(const std::vector<std::string>& prefix, const std::string& db,
             const std::string& before) {
    std::vector<std::string> argv = prefix;
    for (const auto& word : testsupport::TargetCommand(
             {QUORVEL_SERVER_PATH, "prune", "--db", db, "--before", before})) {
        argv.push_back(word);
    }
    testsupport::Process child(argv);
    const int code = testing::ExitCode(child);
    return {code, child.Out(), child.Err()};
}

TEST(Prune, DeletesExactlyTheRowsBeforeTheTime) {
    testsupport::TempDir dir;
    const std::string db = (dir / "q.db").string();
    {
        SqliteStore store(db);
        std::vector<MessageRow> rows;
        // 2500 rows a second apart from 13:00:00, then one at 13:41:40 exactly and one after.
        for (int i = 0; i < 2500; ++i) {
            rows.push_back(CountRow(
                FormatUtcMicros(*ParseUtcMicros("2024-03-05T13:00:00Z") + i * 1000000LL), i));
        }
        rows.push_back(CountRow("2024-03-05T13:41:40.000000Z", 2500));
        rows.push_back(CountRow("2024-03-05T13:41:40.000001Z", 2501));
        store.Insert(rows);
    }
    // 2500 rows in three transactions of at most 1000; the one at the time itself stays.
    Result r = Prune({}, db, "2024-03-05T14:41:40+01:00");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "deleted 2500 messages received before 2024-03-05T13:41:40.000000Z\n");
    EXPECT_EQ(StoredValues(db), (std::vector<std::int64_t>{2500, 2501}));
    r = Prune({}, db, "2024-03-05");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "deleted 0 messages received before 2024-03-05T00:00:00.000000Z\n");
    r = Prune({}, db, "-1s");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("deleted 2 messages received before ", 0), 0u) << r.out;
    EXPECT_TRUE(StoredValues(db).empty());
}

TEST(Prune, RefusesADatabaseItCannotWrite) {
    testsupport::TempDir dir;
    const fs::path readOnly = dir / "read-only.db";
    {
        SqliteStore store(readOnly.string());
        store.Insert({CountRow("2024-03-05T13:00:00.000000Z", 1)});
    }
    fs::permissions(readOnly,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root writes any file: prune then runs as nobody, for whom the file is read-only.
    std::vector<std::string> asNobody;
    if (geteuid() == 0) {
        fs::permissions(dir.Path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    Result r = Prune(asNobody, readOnly.string(), "2025-01-01");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("quorvel-server prune: database \"" + readOnly.string() +
                         "\" cannot be written: it opens read-only"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(StoredValues(readOnly.string()).size(), 1u);

    const fs::path missing = dir / "missing.db";
    r = Prune({}, missing.string(), "2025-01-01");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("quorvel-server prune: cannot open database " + missing.string()),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(missing));

    const fs::path text = dir / "notes.txt";
    std::ofstream(text) << "not a database, but long enough to look like a file of pages\n";
    r = Prune({}, text.string(), "2025-01-01");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("quorvel-server prune: "), std::string::npos) << r.err;
}

// --keep deletes what is older at the start and what grows old during the run, never a newer row.
TEST(Keep, DeletesRowsAsTheyGrowOldWhileTheServerRuns) {
    testsupport::TempDir dir;
    const std::string db = (dir / "server.db").string();
    {
        SqliteStore store(db);
        store.Insert({CountRow(FormatUtcMicros(NowMicros() - 10LL * 86400 * 1000000), 1),
                      CountRow(FormatUtcMicros(NowMicros() - 3600LL * 1000000), 2)});
    }
    ServerRun server(dir, {"--keep", "4s", "--quiet"});
    // The round's line comes after its transaction commits: wait for the line, not the rows.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return server.Log().find("deleted 2 messages received before ") != std::string::npos;
        },
        3s))
        << server.Log();
    EXPECT_TRUE(StoredValues(db).empty());

    Peer zero(server.Port());
    ASSERT_TRUE(zero.SendMessages({"ZERO\n", "10"}));
    ASSERT_TRUE(WaitUntil([&] { return StoredValues(db).size() == 2; }));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(zero.SendMessages({"11"}));
    ASSERT_TRUE(WaitUntil([&] { return StoredValues(db).size() == 3; }));
    // The first two go about 4 s after they came, in one pruning round or, when a round's
    // limit falls between their times of receipt, in two; the last, 3 s younger, is still
    // there then.
    ASSERT_TRUE(WaitUntil([&] { return StoredValues(db).size() <= 1; }, 5s)) << server.Log();
    EXPECT_EQ(StoredValues(db), (std::vector<std::int64_t>{11}));
    zero.Close();
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("stored 3 messages; deleted 4 old ones;"), std::string::npos)
        << server.Log();
}

}  // namespace
}  // namespace quorvel::server
