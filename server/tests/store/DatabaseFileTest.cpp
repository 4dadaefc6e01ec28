// The server program when its database file is removed or replaced while it runs: every row
// it stores must end in a file at a path the log names, and "stored N" must count those rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;
namespace fs = std::filesystem;

// The counts first..last, each with its NUL.
std::string Counts(int first, int last) {
    std::string stream;
    for (int i = first; i <= last; ++i) stream += std::to_string(i) + '\0';
    return stream;
}

// The text of the first column of the first row of sql in the database at path, or "".
std::string QueryText(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

// Another program's database at path, with one table of one row.
void MakeOtherDatabase(const fs::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// The counts stored at path are exactly 1..last, once each and in order.
void ExpectCounts(const fs::path& path, int last) {
    const auto rows = OpenStore(path.string(), MessageStore::Mode::kRead)->ReadAll();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(last) + 1) << path;
    EXPECT_EQ(rows[0].kind, "greeting");
    for (int i = 1; i <= last; ++i) {
        ASSERT_EQ(rows[i].value, i) << path << " row " << i;
    }
}

TEST(DatabaseFileTest, RemovedOrReplacedFileKeepsEveryRow) {
    enum class Fault { kRemoved, kReplaced };
    for (const Fault fault : {Fault::kRemoved, Fault::kReplaced}) {
        const bool removed = fault == Fault::kRemoved;
        SCOPED_TRACE(removed ? "removed" : "replaced");
        testsupport::TempDir dir;
        ServerRun server(dir, {"--quiet"}, "q");
        const fs::path db = server.DbPath();
        Peer peer(server.Port());
        ASSERT_TRUE(peer.Send("ZERO\n"s + '\0' + Counts(1, 1000)));
        ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 1001; }));

        if (removed) {
            // rm q.db*: the file and its WAL, the server's connection still open on them.
            for (const char* end : {"", "-wal", "-shm"}) fs::remove(db.string() + end);
        } else {
            // mv other.db q.db: its own WAL and shared memory stay beside it.
            MakeOtherDatabase(dir / "other.db");
            fs::rename(dir / "other.db", db);
        }
        ASSERT_TRUE(peer.Send(Counts(1001, 2000)));
        const std::regex moved(removed
                                   ? "removed while the server ran: its ([0-9]+) messages were "
                                     "written to [^ ]+ again"
                                   : "replaced by another file while the server ran: that file "
                                     "is left as it is; the ([0-9]+) messages of this server were "
                                     "written to ([^ ,]+),");
        std::string seen;  // the log that match points into
        std::smatch match;
        ASSERT_TRUE(WaitUntil([&] {
            seen = server.Log();
            return std::regex_search(seen, match, moved);
        })) << server.Log();
        EXPECT_GE(std::stoi(match[1]), 1001);
        const fs::path rowsAt = removed ? db : fs::path(match[2].str());
        ASSERT_TRUE(WaitUntil([&] {
            return QueryText(rowsAt, "SELECT count(*) FROM messages") == "2001";
        })) << server.Log();
        EXPECT_EQ(server.Stop(), 0) << server.Log();
        const std::string log = server.Log();
        EXPECT_EQ(testing::CountOf(log, removed ? "was removed" : "was replaced"), 1u) << log;
        ExpectCounts(rowsAt, 2000);
        const std::string stored =
            removed ? "stored 2001 messages;" : "stored 2001 messages in " + rowsAt.string() + ";";
        EXPECT_NE(log.find(stored), std::string::npos) << log;
        if (!removed) {
            // The other program's file is as it was: its one row, and no messages table.
            EXPECT_EQ(QueryText(db, "SELECT text FROM notes"), "mine");
            EXPECT_EQ(QueryText(db, "SELECT count(*) FROM sqlite_master WHERE name='messages'"),
                      "0");
            EXPECT_EQ(rowsAt.parent_path(), db.parent_path());
        }
    }
}

// Nothing comes after the file is removed: the check of the idle server puts it back within
// a second or two all the same, so that the rows "stored" at the stop are in the file.
TEST(DatabaseFileTest, RemovedWhileIdleIsPutBackBeforeTheStop) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--quiet"}, "q");
    Peer peer(server.Port());
    ASSERT_TRUE(peer.Send("ZERO\n"s + '\0' + Counts(1, 10)));
    ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == 11; }));
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(server.DbPath() + end);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(server.DbPath()); }, std::chrono::seconds(3)));
    EXPECT_EQ(server.Stop(), 0) << server.Log();
    ExpectCounts(server.DbPath(), 10);
    EXPECT_NE(server.Log().find("stored 11 messages;"), std::string::npos) << server.Log();
}

}  // namespace
}  // namespace quorvel::server
