#include "WriteQueue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "TempDir.h"
#include "support/ExportReader.h"

namespace quorvel::server {
namespace {

// Another program's connection, which makes every insert fail with a trigger while it is there:
// a real failure of the database that heals when the trigger goes.
class Refuser {
  public:
    explicit Refuser(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~Refuser() { sqlite3_close(db_); }
    void Refuse() {
        Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN "
            "SELECT RAISE(ABORT, 'refused by a test'); END");
    }
    void Allow() { Exec("DROP TRIGGER refuse"); }

  private:
    void Exec(const char* sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3* db_ = nullptr;
};

std::vector<MessageRow> Batch(int first, int count) {
    std::vector<MessageRow> rows;
    for (int i = first; i < first + count; ++i) {
        MessageRow row;
        row.receivedAt = "2024-03-05T13:07:09.000000Z";
        row.device = "10.0.0.7";
        row.peer = "10.0.0.7:40000";
        row.channel = 0;
        row.kind = "count";
        row.value = i;
        row.raw = std::to_string(i);
        row.valid = true;
        rows.push_back(row);
    }
    return rows;
}

template <typename Done>
bool WaitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class WriteQueueTest : public ::testing::Test {
  protected:
    WriteQueueOptions Options() const {
        WriteQueueOptions options;
        options.capacityRows = 10;
        options.firstRetry = std::chrono::milliseconds(5);
        options.longestRetry = std::chrono::milliseconds(20);
        options.spillPrefix = path_;
        return options;
    }
    std::vector<std::int64_t> Values(const std::vector<MessageRow>& rows) const {
        std::vector<std::int64_t> values;
        for (const auto& row : rows) values.push_back(*row.value);
        return values;
    }

    testsupport::TempDir dir_;
    std::string path_ = (dir_ / "messages.db").string();
    SqliteStore store_{path_};
    Refuser other_{path_};
    std::mutex mutex_;
    std::vector<MessageRow> committed_;
    std::atomic<int> roomAgain_{0};
    std::atomic<int> gaveUp_{0};
    WriteQueue::Events events_{[this](std::vector<MessageRow> rows) {
                                   std::lock_guard<std::mutex> lock(mutex_);
                                   committed_.insert(committed_.end(), rows.begin(), rows.end());
                               },
                               [this] { ++roomAgain_; }, [this](const std::string&) { ++gaveUp_; }};
};

// A failing batch holds back the ones after it; once the database heals every row is stored
// once, in order, and a queue that was full says it has room again.
TEST_F(WriteQueueTest, KeepsFailingBatchesUntilTheDatabaseHeals) {
    other_.Refuse();
    WriteQueue queue(store_, Options(), events_);
    queue.Push(Batch(1, 4));
    queue.Push(Batch(5, 4));
    EXPECT_FALSE(queue.Full());
    queue.Push(Batch(9, 4));
    EXPECT_TRUE(queue.Full());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several retries
    EXPECT_EQ(queue.QueuedRows(), 12u);
    EXPECT_EQ(roomAgain_, 0);
    other_.Allow();
    ASSERT_TRUE(WaitFor([&] { return queue.QueuedRows() == 0; }));
    EXPECT_EQ(roomAgain_, 1);
    const WriteOutcome outcome = queue.Close();
    EXPECT_EQ(outcome.stored, 12u);
    EXPECT_EQ(outcome.spilled + outcome.lost, 0u);
    EXPECT_EQ(outcome.peakRows, 12u);
    EXPECT_TRUE(outcome.failure.empty());
    EXPECT_EQ(gaveUp_, 0);
    std::vector<std::int64_t> all;
    for (int i = 1; i <= 12; ++i) all.push_back(i);
    EXPECT_EQ(Values(store_.ReadAll()), all);
    EXPECT_EQ(Values(committed_), all);
}

// A failure that lasts past giveUpAfter, and one during Close: the database is given up and
// every row pushed, before and after, is in the spill file in order; none is stored twice.
TEST_F(WriteQueueTest, GivesUpAndSpillsEveryRowNotStored) {
    for (const bool duringClose : {false, true}) {
        SCOPED_TRACE(duringClose ? "failing when closed" : "failing past giveUpAfter");
        WriteQueueOptions options = Options();
        options.giveUpAfter = duringClose ? std::chrono::hours(1) : std::chrono::milliseconds(50);
        options.spillPrefix = (dir_ / (duringClose ? "b" : "a")).string();
        gaveUp_ = 0;
        committed_.clear();
        const std::size_t before = store_.ReadAll().size();
        WriteQueue queue(store_, options, events_);
        queue.Push(Batch(1, 3));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return committed_.size() == 3;
        }));
        other_.Refuse();
        queue.Push(Batch(4, 3));
        if (!duringClose) {
            ASSERT_TRUE(WaitFor([&] { return gaveUp_ == 1; }));
        }
        queue.Push(Batch(7, 3));  // read after the give-up, or during the stop
        const WriteOutcome outcome = queue.Close();
        other_.Allow();
        EXPECT_EQ(gaveUp_, 1);
        EXPECT_EQ(outcome.stored, 3u);
        EXPECT_EQ(outcome.spilled, 6u);
        EXPECT_EQ(outcome.lost, 0u);
        EXPECT_NE(outcome.failure.find("refused by a test"), std::string::npos) << outcome.failure;
        ASSERT_FALSE(outcome.spillPath.empty());
        const auto spilled = testing::RowsFromJsonl(
            dir_.Read(std::filesystem::path(outcome.spillPath).filename().string()));
        EXPECT_EQ(Values(spilled), (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(store_.ReadAll().size(), before + 3);
    }
}

}  // namespace
}  // namespace quorvel::server
