// The server program against a database that fails: locked by another program, on a full disk,
// or unfit to start with. Every message read must be stored, spilled or counted.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ExportReader.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;
using testing::CountOf;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;
namespace fs = std::filesystem;

// Counts 1..last after the channel 0 greeting, as one stream of bytes.
std::string CountStream(int last) {
    std::string stream = "ZERO\n"s + '\0';
    for (int i = 1; i <= last; ++i) stream += std::to_string(i) + '\0';
    return stream;
}

// A plain second connection to the database, as another program would open it.
class OtherConnection {
  public:
    explicit OtherConnection(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
        sqlite3_busy_timeout(db_, 10000);
    }
    ~OtherConnection() { sqlite3_close(db_); }
    void Exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(std::string(sql) + ": " + text);
        }
    }
    std::string Text(const char* sql) {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

std::size_t StoredRows(const std::string& db) {
    OtherConnection reader(db);
    return std::stoul(reader.Text("SELECT count(*) FROM messages"));
}

// A number the log gives in "TEXT N" or "N TEXT" form; -1 when the log lacks it.
long long LoggedNumber(const std::string& log, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(log, match, std::regex(pattern))) return -1;
    return std::stoll(match[1]);
}

// The spill files PREFIX.spill-*.jsonl in folder.
std::vector<fs::path> SpillFiles(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix + ".spill-", 0) == 0 && entry.path().extension() == ".jsonl") {
            found.push_back(entry.path());
        }
    }
    return found;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often each count value occurs in rows; the greeting counts as 0.
void Tally(const std::vector<MessageRow>& rows, std::map<std::int64_t, int>& seen) {
    for (const MessageRow& row : rows) {
        if (row.kind == "greeting") {
            ++seen[0];
        } else {
            ASSERT_EQ(row.kind, "count") << row.raw;
            ++seen[*row.value];
        }
    }
}

class StorageFaultTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir_;
};

// A lock shorter than the busy time-out is waited out; a longer one makes the writer retry
// until it is released. Meanwhile the server reads until its queue is full and then pauses:
// the peer's stream waits in the kernel's buffers, and every message is stored once, in order.
TEST_F(StorageFaultTest, ALockedDatabaseLosesNothingAndPausesReading) {
    struct Case {
        const char* name;
        std::chrono::milliseconds lockFor;
        bool retried;
    };
    constexpr int kCounts = 60000;         // more than the default queue of 50000 rows
    constexpr std::size_t kQueue = 50000;  // --queue-rows' default
    for (const Case& c :
         {Case{"shorter than the busy time-out", std::chrono::milliseconds(1500), false},
          Case{"longer than the busy time-out", std::chrono::milliseconds(7000), true}}) {
        SCOPED_TRACE(c.name);
        ServerRun server(dir_, {"--quiet"}, c.retried ? "long" : "short");
        Peer peer(server.Port());
        const std::string stream = CountStream(kCounts);
        const std::size_t greeting = 6;
        ASSERT_TRUE(peer.Send(stream.substr(0, greeting)));
        ASSERT_TRUE(WaitUntil([&] { return StoredRows(server.DbPath()) == 1; }));

        auto lock = std::make_unique<OtherConnection>(server.DbPath());
        lock->Exec("BEGIN EXCLUSIVE");
        std::thread sender([&] { peer.Send(stream.substr(greeting)); });
        const auto until = std::chrono::steady_clock::now() + c.lockFor;
        const bool paused =
            WaitUntil([&] { return server.Log().find("reading paused") != std::string::npos; });
        std::this_thread::sleep_until(until);
        const std::size_t storedWhileLocked = StoredRows(server.DbPath());
        lock->Exec("ROLLBACK");
        lock.reset();
        sender.join();
        EXPECT_TRUE(paused) << server.Log();
        EXPECT_EQ(storedWhileLocked, 1u);
        // Resuming waits for half the queue to be stored, and storing it all takes a busy
        // machine (a sanitizer's build, two cores shared with other tests) many seconds.
        constexpr std::chrono::seconds kStoreAll{60};
        ASSERT_TRUE(peer.WaitAcked(kStoreAll));
        ASSERT_TRUE(
            WaitUntil([&] { return StoredRows(server.DbPath()) == kCounts + 1; }, kStoreAll))
            << StoredRows(server.DbPath()) << "\n"
            << server.Log();
        ASSERT_EQ(server.Stop(), 0) << server.Log();

        const auto rows = server.Rows();
        ASSERT_EQ(rows.size(), kCounts + 1u);
        EXPECT_EQ(rows[0].kind, "greeting");
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].value, static_cast<std::int64_t>(i)) << "row " << i;
        }
        const std::string log = server.Log();
        EXPECT_EQ(CountOf(log, "database write failed"), c.retried ? 1u : 0u) << log;
        EXPECT_EQ(CountOf(log, "database writes work again"), c.retried ? 1u : 0u) << log;
        EXPECT_NE(log.find("reading resumed"), std::string::npos) << log;
        // Bounded: the queue filled to its limit and grew by at most one batch and one read's
        // worth of rows (a 4096-byte read of empty messages) beyond it.
        const long long peak = LoggedNumber(log, "at most ([0-9]+) were waiting");
        EXPECT_GE(peak, static_cast<long long>(kQueue)) << log;
        EXPECT_LE(peak, static_cast<long long>(kQueue + 2000 + 4096)) << log;
        EXPECT_EQ(LoggedNumber(log, "stored ([0-9]+) messages"), kCounts + 1) << log;
    }
}

// SIGTERM while the database is locked for good: the stop gives the failing batch one more try,
// then gives the database up and spills every message read and not stored; status 1.
TEST_F(StorageFaultTest, AStopWhileTheDatabaseFailsSpillsWhatWasRead) {
    ServerRun server(dir_, {"--quiet"});
    Peer peer(server.Port());
    constexpr int kCounts = 3000;
    const std::string stream = CountStream(kCounts);
    ASSERT_TRUE(peer.Send(stream.substr(0, 6)));
    ASSERT_TRUE(WaitUntil([&] { return StoredRows(server.DbPath()) == 1; }));
    OtherConnection lock(server.DbPath());
    lock.Exec("BEGIN EXCLUSIVE");
    ASSERT_TRUE(peer.Send(stream.substr(6)));
    ASSERT_TRUE(peer.WaitAcked());
    ASSERT_TRUE(
        WaitUntil([&] { return server.Log().find("database write failed") != std::string::npos; },
                  std::chrono::seconds(15)));
    EXPECT_EQ(server.Stop(), 1) << server.Log();
    lock.Exec("ROLLBACK");

    const std::string log = server.Log();
    EXPECT_NE(log.find("giving up on the database: database is locked"), std::string::npos) << log;
    EXPECT_EQ(LoggedNumber(log, "stored ([0-9]+) messages"), 1) << log;
    const auto spills = SpillFiles(dir_.Path(), "server.db");
    ASSERT_EQ(spills.size(), 1u) << log;
    const auto spilled = testing::RowsFromJsonl(ReadFile(spills[0]));
    ASSERT_EQ(spilled.size(), static_cast<std::size_t>(kCounts));
    for (int i = 0; i < kCounts; ++i) ASSERT_EQ(spilled[i].value, i + 1) << "line " << i;
    EXPECT_EQ(
        LoggedNumber(log, "([0-9]+) messages not stored were written to " + spills[0].string()),
        kCounts)
        << log;
    EXPECT_EQ(server.Rows().size(), 1u);
}

// With reader processes the main process holds the writer: a lock makes it retry while the
// readers wait for their answers and pause; released, every message is stored once, in order.
// A stop while it holds gives the database up and spills what every reader read, in one file.
TEST_F(StorageFaultTest, WithReadersALockedDatabaseLosesNothing) {
    constexpr int kPeers = 6;
    constexpr int kCounts = 4000;
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "lock released" : "stop while locked");
        ServerRun server(dir_, {"--quiet", "--threads", "3", "--queue-rows", "6000"},
                         released ? "released" : "held");
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < kPeers; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i);
            peers.push_back(std::make_unique<Peer>(server.Port(), from.c_str()));
            ASSERT_TRUE(peers.back()->Send("ZERO\n"s + '\0'));
        }
        ASSERT_TRUE(WaitUntil([&] { return StoredRows(server.DbPath()) == kPeers; }));
        auto lock = std::make_unique<OtherConnection>(server.DbPath());
        lock->Exec("BEGIN EXCLUSIVE");
        const std::string stream = CountStream(kCounts).substr(6);
        std::vector<std::thread> senders;
        for (const auto& peer : peers) {
            senders.emplace_back([&stream, peer = peer.get()] { peer->Send(stream); });
        }
        ASSERT_TRUE(WaitUntil(
            [&] { return server.Log().find("database write failed") != std::string::npos; },
            std::chrono::seconds(15)))
            << server.Log();
        std::vector<std::string> names;
        for (const auto& peer : peers) names.push_back(peer->Name());
        if (released) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(StoredRows(server.DbPath()), static_cast<std::size_t>(kPeers));
            lock->Exec("ROLLBACK");
            lock.reset();
            for (auto& sender : senders) sender.join();
            const std::size_t all = kPeers * (kCounts + 1u);
            ASSERT_TRUE(WaitUntil([&] { return StoredRows(server.DbPath()) == all; },
                                  std::chrono::seconds(60)))
                << server.Log();
            ASSERT_EQ(server.Stop(), 0) << server.Log();
        } else {
            for (const auto& peer : peers) ASSERT_TRUE(peer->WaitAcked(std::chrono::seconds(30)));
            EXPECT_EQ(server.Stop(), 1) << server.Log();
            lock->Exec("ROLLBACK");
            lock.reset();
            for (auto& sender : senders) sender.join();
        }
        const std::string log = server.Log();
        EXPECT_EQ(CountOf(log, "database write failed"), 1u) << log;
        EXPECT_EQ(CountOf(log, "database closed"), 1u) << log;
        std::vector<MessageRow> rows = server.Rows();
        const auto spills = SpillFiles(dir_.Path(), released ? "released.db" : "held.db");
        if (released) {
            EXPECT_TRUE(spills.empty());
            EXPECT_EQ(CountOf(log, "database writes work again"), 1u) << log;
        } else {
            EXPECT_NE(log.find("giving up on the database"), std::string::npos) << log;
            ASSERT_EQ(spills.size(), 1u) << log;
            const auto spilled = testing::RowsFromJsonl(ReadFile(spills[0]));
            EXPECT_EQ(LoggedNumber(log, "([0-9]+) messages not stored were written to"),
                      static_cast<long long>(spilled.size()))
                << log;
            rows.insert(rows.end(), spilled.begin(), spilled.end());
        }
        // Stored and spilled together: every count of every connection once, in order.
        std::map<std::string, std::vector<std::int64_t>> values;
        for (const MessageRow& row : rows) {
            if (row.kind != "greeting") values[row.peer].push_back(*row.value);
        }
        ASSERT_EQ(values.size(), static_cast<std::size_t>(kPeers));
        for (const std::string& name : names) {
            const auto& got = values[name];
            ASSERT_EQ(got.size(), static_cast<std::size_t>(kCounts)) << name << "\n" << log;
            for (int i = 0; i < kCounts; ++i) ASSERT_EQ(got[i], i + 1) << name;
        }
    }
}

// The database on a small filesystem that fills up. The server retries, gives up after
// --give-up-after, and stops with status 1; every message it read is then in the database or in
// the spill file, exactly once, and the log gives the counts. The spill file is elsewhere, or on
// the full disk in the space the reserve kept for it; without a reserve it cannot be written
// there, and the log counts the messages lost.
TEST_F(StorageFaultTest, AFullDiskSpillsOrCountsEveryMessageNotStored) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    struct Case {
        const char* name;
        const char* disk;  // the tmpfs' size
        std::vector<std::string> args;
        int counts;
        bool spillElsewhere;
        bool lossExpected;
    };
    const std::vector<Case> cases = {
        {"spill file on another disk",
         "size=512k",
         {"--spill-reserve", "0", "--spill-dir", dir_.Path().string()},
         20000,
         true,
         false},
        {"spill file on the full disk, in the reserve",
         "size=4m",
         {"--spill-reserve", "3"},
         20000,
         false,
         false},
        {"spill file on the full disk, no reserve",
         "size=512k",
         {"--spill-reserve", "0"},
         20000,
         false,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = dir_ / ("full-" + std::to_string(++n));
        fs::create_directory(disk);
        ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, c.disk), 0) << strerror(errno);
        struct Unmount {
            fs::path at;
            ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
        } unmount{disk};

        std::vector<std::string> args = {"--quiet", "--give-up-after", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServerRun server(dir_, args, disk.filename().string() + "/server");
        Peer peer(server.Port());
        // In slices, so that some batches are stored before the disk is full.
        const std::string stream = CountStream(c.counts);
        for (std::size_t at = 0; at < stream.size(); at += 8000) {
            ASSERT_TRUE(peer.Send(stream.substr(at, 8000)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(testing::ExitCode(server.Child(), std::chrono::seconds(30)), 1) << server.Log();

        const std::string log = server.Log();
        EXPECT_NE(log.find("database write failed"), std::string::npos) << log;
        EXPECT_NE(log.find("giving up on the database"), std::string::npos) << log;
        EXPECT_EQ(log.find("warning"), std::string::npos) << log;
        const long long read = LoggedNumber(log, "; ([0-9]+) messages read");
        ASSERT_EQ(read, c.counts + 1) << log;

        std::map<std::int64_t, int> seen;
        const auto stored = server.Rows();
        Tally(stored, seen);
        EXPECT_EQ(LoggedNumber(log, "stored ([0-9]+) messages"),
                  static_cast<long long>(stored.size()));
        EXPECT_GT(stored.size(), 1u);
        const auto spills = SpillFiles(c.spillElsewhere ? dir_.Path() : disk, "server.db");
        std::size_t spilled = 0;
        if (!c.lossExpected) {
            ASSERT_EQ(spills.size(), 1u);
        }
        if (!spills.empty()) {
            ASSERT_EQ(spills.size(), 1u);
            const auto rows = testing::RowsFromJsonl(ReadFile(spills[0]));
            for (const auto& row : rows) EXPECT_EQ(row.id, 0) << "a spilled row has no id";
            Tally(rows, seen);
            spilled = rows.size();
            EXPECT_EQ(LoggedNumber(log, "([0-9]+) messages not stored were written to " +
                                            spills[0].string()),
                      static_cast<long long>(spilled))
                << log;
            fs::remove(spills[0]);
        }
        const long long lost = LoggedNumber(log, "([0-9]+) messages lost");
        if (c.lossExpected) {
            ASSERT_GT(lost, 0) << log;
            EXPECT_EQ(stored.size() + spilled + static_cast<std::size_t>(lost),
                      static_cast<std::size_t>(read));
        } else {
            EXPECT_EQ(lost, -1) << log;
            EXPECT_EQ(stored.size() + spilled, static_cast<std::size_t>(read));
            EXPECT_EQ(seen.size(), c.counts + 1u);
        }
        // Nothing twice.
        for (const auto& [value, times] : seen) ASSERT_EQ(times, 1) << "value " << value;
    }
}

// What start-up refuses: status 1, one clear line, never listening, and nothing left behind.
TEST_F(StorageFaultTest, StartUpRefusesADatabaseItCannotKeepOrWrite) {
    const fs::path foreign = dir_ / "foreign.db";
    {
        OtherConnection other(foreign.string());
        other.Exec("CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)");
        other.Exec("INSERT INTO messages (body) VALUES ('kept as it is')");
    }
    const std::string foreignBytes = ReadFile(foreign);
    const fs::path readOnly = dir_ / "read-only.db";
    {
        ServerRun first(dir_, {"--quiet"}, "read-only");
        ASSERT_EQ(first.Stop(), 0);
    }
    fs::permissions(readOnly,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root writes any file: the server then runs as nobody, for whom the file is read-only.
    std::vector<std::string> asNobody;
    if (geteuid() == 0) {
        fs::permissions(dir_.Path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // A port that is taken.
    testsupport::Connection taken;
    std::uint16_t takenPort = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        takenPort = ntohs(address.sin_port);
        taken = testsupport::Connection(fd);
    }

    struct Case {
        std::string db;
        std::string message;
        std::vector<std::string> prefix = {};
        std::string listen = "127.0.0.1:0";
    };
    const std::string fresh = (dir_ / "fresh.db").string();
    const std::vector<Case> cases = {
        {"", "database \"\" would not be kept: name a database file"},
        {":memory:", "database \":memory:\" would not be kept: name a database file"},
        {"file::memory:", "database \"file::memory:\" is a URI: name a database file"},
        {"file:" + fresh + "?mode=memory", "is a URI: name a database file"},
        {"file:" + fresh, "is a URI: name a database file"},
        {readOnly.string(),
         "database \"" + readOnly.string() + "\" cannot be written: it opens read-only", asNobody},
        {foreign.string(), "database \"" + foreign.string() +
                               "\" holds a messages table of another program (id INTEGER, body "
                               "TEXT); it was left unchanged"},
        {fresh,
         "cannot listen on 127.0.0.1:" + std::to_string(takenPort) + ": Address already in use",
         {},
         "127.0.0.1:" + std::to_string(takenPort)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("--db \"" + c.db + "\"");
        std::vector<std::string> argv = c.prefix;
        for (const auto& word :
             testsupport::TargetCommand({QUORVEL_SERVER_PATH, "--listen", c.listen, "--http", "off",
                                         "--db", c.db, "--quiet"})) {
            argv.push_back(word);
        }
        testsupport::Process child(argv);
        EXPECT_EQ(testing::ExitCode(child, std::chrono::seconds(5)), 1);
        const std::string log = child.Err();
        EXPECT_NE(log.find("quorvel-server: error: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
        EXPECT_EQ(CountOf(log, "\n"), 1u) << log;
    }
    EXPECT_FALSE(fs::exists(fresh)) << "a refused start left a new database file";
    EXPECT_FALSE(fs::exists(dir_ / "file::memory:"));
    // The other program's database: the same bytes, still in its own journal mode, no WAL.
    EXPECT_EQ(ReadFile(foreign), foreignBytes);
    EXPECT_FALSE(fs::exists(foreign.string() + "-wal"));
    OtherConnection check(foreign.string());
    EXPECT_EQ(check.Text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(check.Text("SELECT body FROM messages"), "kept as it is");
}

}  // namespace
}  // namespace quorvel::server
