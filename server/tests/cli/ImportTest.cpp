// `quorvel-server import` with the spill files the server writes when its database fills up
// and when its main process is killed under reader processes: every message goes back once,
// with its own receive time and in its order, however often it is imported.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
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
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The counts first..last, each with its NUL.
std::string Counts(int first, int last) {
    std::string stream;
    for (int i = first; i <= last; ++i) stream += std::to_string(i) + '\0';
    return stream;
}

// The spill files in folder whose names begin with prefix.
std::vector<fs::path> SpillFiles(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.find(".spill-") != std::string::npos &&
            entry.path().extension() == ".jsonl") {
            found.push_back(entry.path());
        }
    }
    return found;
}

struct Imported {
    int status = -1;
    std::string out;
    std::string err;
};

Imported Import(const std::string& db, const std::vector<fs::path>& files) {
    std::vector<std::string> command = {QUORVEL_SERVER_PATH, "import", "--db", db};
    for (const auto& file : files) command.push_back(file.string());
    testsupport::Process process(testsupport::TargetCommand(command));
    const int status = testing::ExitCode(process, std::chrono::seconds(60));
    return {status, process.Out(), process.Err()};
}

// Each spill file's rows are in the database, after what was there, with the same receive
// times and in the file's order.
void ExpectInDatabase(const std::vector<MessageRow>& before, const std::vector<MessageRow>& after,
                      const std::vector<fs::path>& files) {
    std::vector<MessageRow> spilled;
    for (const auto& file : files) {
        const auto rows = testing::RowsFromJsonl(ReadFile(file));
        spilled.insert(spilled.end(), rows.begin(), rows.end());
    }
    ASSERT_EQ(after.size(), before.size() + spilled.size());
    for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], before[i]);
    for (std::size_t i = 0; i < spilled.size(); ++i) {
        MessageRow row = after[before.size() + i];
        row.id = 0;
        ASSERT_EQ(row, spilled[i]) << "spilled row " << i;
    }
}

// Every connection's counts 1..last once, in order of id; returns how many connections.
std::size_t ExpectWholeConnections(const std::vector<MessageRow>& rows, int last) {
    std::map<std::string, std::vector<std::int64_t>> values;
    for (const MessageRow& row : rows) {
        if (row.kind == "count") values[row.peer].push_back(*row.value);
    }
    for (const auto& [peer, got] : values) {
        EXPECT_EQ(got.size(), static_cast<std::size_t>(last)) << peer;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], static_cast<std::int64_t>(i) + 1) << peer;
            if (got[i] != static_cast<std::int64_t>(i) + 1) break;
        }
    }
    return values.size();
}

// Imports the files, then again: the second stores nothing.
void ImportTwice(const std::string& db, const std::vector<fs::path>& files) {
    const auto before = OpenStore(db, MessageStore::Mode::kRead)->ReadAll();
    const Imported first = Import(db, files);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto after = OpenStore(db, MessageStore::Mode::kRead)->ReadAll();
    ExpectInDatabase(before, after, files);
    EXPECT_EQ(testing::CountOf(first.out, "imported "), files.size()) << first.out;
    const Imported second = Import(db, files);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(testing::CountOf(second.out, "imported 0 messages from "), files.size())
        << second.out;
    EXPECT_EQ(OpenStore(db, MessageStore::Mode::kRead)->ReadAll(), after);
}

// The main process of --threads killed while the database is locked: each reader writes what
// it holds to a spill file of its own; the next start names them with the command to import.
TEST(ImportTest, SpillFilesOfReadersWhoseMainProcessWasKilled) {
    testsupport::TempDir dir;
    constexpr int kPeers = 4;
    constexpr int kCounts = 3000;
    std::vector<std::string> names;
    std::size_t spilling = 0;  // readers that held a peer
    {
        ServerRun server(dir, {"--quiet", "--threads", "2"}, "q");
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < kPeers; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i);
            peers.push_back(std::make_unique<Peer>(server.Port(), from.c_str()));
            ASSERT_TRUE(peers.back()->Send("ZERO\n"s + '\0'));
            names.push_back(peers.back()->Name());
        }
        ASSERT_TRUE(WaitUntil([&] { return server.Rows().size() == kPeers; }));
        sqlite3* lock = nullptr;
        ASSERT_EQ(sqlite3_open(server.DbPath().c_str(), &lock), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        for (const auto& peer : peers) {
            ASSERT_TRUE(peer->Send(Counts(1, kCounts)));
            ASSERT_TRUE(peer->WaitAcked());
        }
        ASSERT_TRUE(WaitUntil([&] {
            return server.Log().find("database write failed") != std::string::npos;
        })) << server.Log();
        // The kernel spreads the peers over the readers: one or both hold some.
        for (int reader = 1; reader <= 2; ++reader) {
            const std::string named = "reader " + std::to_string(reader) + ": peer ";
            if (server.Log().find(named) != std::string::npos) ++spilling;
        }
        server.Child().Signal(SIGKILL);
        // Each reader logs its spill as it ends.
        ASSERT_TRUE(WaitUntil([&] {
            return testing::CountOf(server.Log(), "messages not stored were written to") ==
                   spilling;
        })) << server.Log();
        sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(lock);
    }
    const auto files = SpillFiles(dir.Path(), "q.db.reader-");
    ASSERT_EQ(files.size(), spilling);

    {
        ServerRun again(dir, {"--quiet"}, "q");
        ASSERT_TRUE(WaitUntil([&] {
            return testing::CountOf(again.Log(),
                                    "messages not stored; store them with: "
                                    "quorvel-server import --db " +
                                        again.DbPath() + " ") == spilling;
        })) << again.Log();
        for (const auto& file : files) {
            EXPECT_NE(again.Log().find(" " + file.string()), std::string::npos) << again.Log();
        }
        EXPECT_EQ(again.Stop(), 0);
    }
    const std::string db = (dir / "q.db").string();
    ImportTwice(db, files);
    EXPECT_EQ(ExpectWholeConnections(OpenStore(db, MessageStore::Mode::kRead)->ReadAll(), kCounts),
              static_cast<std::size_t>(kPeers));
}

// The database on a small filesystem that fills up, its spill file beside it in the reserve:
// once there is room again, the import completes the database.
TEST(ImportTest, SpillFileOfAFullDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    testsupport::TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    constexpr int kCounts = 20000;
    {
        ServerRun server(dir, {"--quiet", "--give-up-after", "1", "--spill-reserve", "3"},
                         "disk/q");
        Peer peer(server.Port());
        const std::string stream = "ZERO\n"s + '\0' + Counts(1, kCounts);
        for (std::size_t at = 0; at < stream.size(); at += 8000) {
            ASSERT_TRUE(peer.Send(stream.substr(at, 8000)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(testing::ExitCode(server.Child(), std::chrono::seconds(30)), 1) << server.Log();
    }
    const auto files = SpillFiles(disk, "q.db.spill-");
    ASSERT_EQ(files.size(), 1u);
    // Still full: the import fails and stores nothing, saying why.
    const std::string db = (disk / "q.db").string();
    const auto stored = OpenStore(db, MessageStore::Mode::kRead)->ReadAll();
    {
        std::ofstream fill(disk / "filler", std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (fill.write(block.data(), block.size())) {
        }
    }
    const Imported full = Import(db, files);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("quorvel-server import: "), std::string::npos) << full.err;
    EXPECT_EQ(OpenStore(db, MessageStore::Mode::kRead)->ReadAll(), stored);
    fs::remove(disk / "filler");
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=32m"), 0) << strerror(errno);
    ImportTwice(db, files);
    EXPECT_EQ(ExpectWholeConnections(OpenStore(db, MessageStore::Mode::kRead)->ReadAll(), kCounts),
              1u);
}

}  // namespace
}  // namespace quorvel::server
