#include "store/WriteQueue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "TempDir.h"
#include "common/TimeBound.h"
#include "support/ExportReader.h"

namespace quorvel::server {
namespace {

// Another program's connection, which makes every insert fail with a trigger while it is there:
// a real failure of the database that heals when the trigger goes.
class Refuser {
  public:
    // It waits for the writer's transaction like any other writer, rather than failing with
    // SQLITE_BUSY when it comes between two retries.
    explicit Refuser(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Refuser() { sqlite3_close(db_); }
    void Refuse() {
        Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON message_rows BEGIN "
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

// With keep, rows older than the cutoff go in transactions of pruneRows while batches go on being
// stored between them: each commit sees at most one such transaction since the last, and in the
// end exactly the old rows are gone, the newer ones and every row pushed meanwhile kept.
TEST_F(WriteQueueTest, PrunesOldRowsInSmallTransactionsBetweenBatches) {
    const std::int64_t now = NowMicros();
    const std::int64_t day = 86400LL * 1000000;
    auto aged = [](std::vector<MessageRow> rows, std::int64_t at) {
        for (auto& row : rows) row.receivedAt = FormatUtcMicros(at);
        return rows;
    };
    std::vector<MessageRow> before;
    for (int i = 0; i < 50; ++i) {
        auto old = aged(Batch(i * 100, 100), now - 2 * day - i * 1000000LL);
        before.insert(before.end(), old.begin(), old.end());
    }
    // Just inside the day kept: stays.
    auto recent = aged(Batch(5000, 100), now - day + 60 * 1000000LL);
    before.insert(before.end(), recent.begin(), recent.end());
    store_.Insert(before);

    const std::string cutoff = FormatUtcMicros(now - day + 30 * 1000000LL);
    std::vector<long long> oldAtCommit;
    WriteQueue::Events events = events_;
    events.committed = [&](std::vector<MessageRow> rows) {
        // On the writer thread, beside its own transactions: the store's connection is free.
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(store_.Handle(), "SELECT count(*) FROM messages WHERE received_at < ?1",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, cutoff.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s);
        oldAtCommit.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        events_.committed(std::move(rows));
    };
    WriteQueueOptions options = Options();
    options.capacityRows = 100000;
    options.keep = std::chrono::hours(24);
    options.pruneRows = 100;
    options.pruneEvery = std::chrono::milliseconds(20);
    std::vector<std::int64_t> pushed;
    // Every batch waits before the first pruning transaction ends, however slowly this
    // thread pushes them: another connection holds the database's write lock meanwhile
    // (the writer's busy wait outlasts it). An empty queue would rightly let pruning run on.
    sqlite3* opened = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &opened), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(opened, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(opened, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    WriteQueue queue(store_, options, events);
    for (int i = 0; i < 200; ++i) {
        auto batch = Batch(10000 + i * 10, 10);
        for (auto& row : batch) row.receivedAt = FormatUtcMicros(NowMicros());
        for (const auto& row : batch) pushed.push_back(*row.value);
        queue.Push(std::move(batch));
    }
    EXPECT_EQ(sqlite3_exec(opened, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(WaitFor([&] { return queue.QueuedRows() == 0; }));
    ASSERT_TRUE(WaitFor([&] {
        return store_.ReadAll({std::nullopt, std::nullopt, cutoff}).empty();
    }));
    const WriteOutcome outcome = queue.Close();
    EXPECT_EQ(outcome.stored, 2000u);
    EXPECT_EQ(outcome.pruned, 5000u);

    std::vector<std::int64_t> kept;
    for (int i = 5000; i < 5100; ++i) kept.push_back(i);
    kept.insert(kept.end(), pushed.begin(), pushed.end());
    EXPECT_EQ(Values(store_.ReadAll()), kept);
    EXPECT_EQ(Values(committed_), pushed);

    ASSERT_EQ(oldAtCommit.size(), 200u);
    long long last = 5000;
    bool between = false;
    for (const long long old : oldAtCommit) {
        EXPECT_LE(last - old, 100) << "more than one pruning transaction between two commits";
        between = between || (old > 0 && old < 5000);
        last = old;
    }
    EXPECT_TRUE(between) << "no batch was stored while pruning went on";
}

// Packing goes on while batches keep coming: one packing transaction of packRows rows at most
// between two commits, and every row read back as it was.
TEST_F(WriteQueueTest, PacksOldRowsInSmallTransactionsBetweenBatches) {
    const std::int64_t old = NowMicros() - 3600'000'000LL;
    std::vector<MessageRow> before;
    for (int i = 0; i < 50; ++i) {
        auto rows = Batch(i * 100, 100);
        for (std::size_t j = 0; j < rows.size(); ++j) {
            rows[j].receivedAt = FormatUtcMicros(old + i * 1000000LL + static_cast<int>(j) * 1000);
        }
        before.insert(before.end(), rows.begin(), rows.end());
    }
    store_.Insert(before);
    const auto rowsBefore = store_.ReadAll();

    std::vector<long long> rowsAtCommit;
    WriteQueue::Events events = events_;
    events.committed = [&](std::vector<MessageRow> rows) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(store_.Handle(), "SELECT count(*) FROM messages WHERE value < 5000", -1,
                           &s, nullptr);
        sqlite3_step(s);
        rowsAtCommit.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        events_.committed(std::move(rows));
    };
    WriteQueueOptions options = Options();
    options.capacityRows = 100000;
    options.packAfter = std::chrono::minutes(5);
    options.packRows = 100;
    options.packEvery = std::chrono::milliseconds(20);
    // Every batch waits before the first packing transaction ends (another connection holds
    // the write lock meanwhile): the queue is never empty while they are stored.
    sqlite3* opened = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &opened), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(opened, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(opened, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    WriteQueue queue(store_, options, events);
    std::vector<MessageRow> pushed;
    for (int i = 0; i < 200; ++i) {
        auto batch = Batch(10000 + i * 10, 10);
        for (auto& row : batch) row.receivedAt = FormatUtcMicros(NowMicros());
        pushed.insert(pushed.end(), batch.begin(), batch.end());
        queue.Push(std::move(batch));
    }
    EXPECT_EQ(sqlite3_exec(opened, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(WaitFor([&] { return queue.QueuedRows() == 0; }));
    ASSERT_TRUE(WaitFor([&] { return store_.Counts().packed == 5000; }));
    const WriteOutcome outcome = queue.Close();
    EXPECT_EQ(outcome.stored, 2000u);
    EXPECT_EQ(outcome.packed, 5000u);
    const auto counts = store_.Counts();
    EXPECT_EQ(counts.rows, 2000);  // the new ones, not old enough

    ASSERT_EQ(rowsAtCommit.size(), 200u);
    long long last = 5000;
    bool between = false;
    for (const long long left : rowsAtCommit) {
        EXPECT_LE(last - left, 100) << "more than one packing transaction between two commits";
        between = between || (left > 0 && left < 5000);
        last = left;
    }
    EXPECT_TRUE(between) << "no batch was stored while packing went on";
    auto all = store_.ReadAll();
    ASSERT_EQ(all.size(), 7000u);
    EXPECT_TRUE(std::equal(rowsBefore.begin(), rowsBefore.end(), all.begin()));
    EXPECT_EQ(Values({all.begin() + 5000, all.end()}), Values(pushed));
}

// --keep takes the detail and leaves the summaries; --keep-summaries takes those older still.
TEST_F(WriteQueueTest, KeepDeletesDetailAndKeepSummariesTheSummaries) {
    const std::int64_t now = NowMicros();
    const std::int64_t hour = 3600'000'000LL;
    std::vector<MessageRow> rows;
    for (const std::int64_t age : {72 * hour, 24 * hour, hour / 6}) {
        auto batch = Batch(static_cast<int>(rows.size()), 100);
        for (std::size_t j = 0; j < batch.size(); ++j) {
            batch[j].receivedAt = FormatUtcMicros(now - age + static_cast<int>(j) * 1000);
        }
        rows.insert(rows.end(), batch.begin(), batch.end());
    }
    store_.Insert(rows);
    while (store_.Pack(FormatUtcMicros(now), 1000).examined == 1000) {
    }
    ASSERT_EQ(store_.Counts().packed, 300);
    ASSERT_EQ(store_.Counts().chunks, 3);

    WriteQueueOptions options = Options();
    options.keep = std::chrono::hours(1);
    options.keepSummaries = std::chrono::hours(48);
    options.pruneEvery = std::chrono::milliseconds(20);
    WriteQueue queue(store_, options, events_);
    ASSERT_TRUE(WaitFor([&] { return store_.Counts().summaries == 1; }));
    ASSERT_TRUE(WaitFor([&] { return store_.Counts().chunks == 1; }));
    // The summary left is folded into its day.
    const auto unfolded = [this] {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(store_.Handle(), "SELECT count(*) FROM chunks WHERE payload IS NULL", -1,
                           &s, nullptr);
        const int rc = sqlite3_step(s);
        const auto n = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return unfolded() == 0; }));
    queue.Close();
    const auto counts = store_.Counts();
    EXPECT_EQ(counts.packed, 100);      // the recent ones, whole
    EXPECT_EQ(counts.summarized, 100);  // a day old: the summary only
    EXPECT_EQ(counts.rows, 0);
    EXPECT_EQ(Values(store_.ReadAll()), Values({rows.begin() + 200, rows.end()}));
}

}  // namespace
}  // namespace quorvel::server

namespace quorvel::server {
namespace {

// With mergeRows, the batches that wait behind a failing one go with it in one transaction once
// the database heals, as far as they fit; done is told once per batch pushed, in order.
TEST_F(WriteQueueTest, WaitingBatchesJoinTheOneWrittenUpToMergeRows) {
    other_.Refuse();
    WriteQueueOptions options = Options();
    options.mergeRows = 10;
    std::vector<bool> done;
    WriteQueue::Events events = events_;
    std::vector<std::size_t> commits;  // the size of each committed transaction
    events.committed = [this, &commits](std::vector<MessageRow> rows) {
        std::lock_guard<std::mutex> lock(mutex_);
        commits.push_back(rows.size());
        committed_.insert(committed_.end(), rows.begin(), rows.end());
    };
    events.done = [this, &done](bool stored) {
        std::lock_guard<std::mutex> lock(mutex_);
        done.push_back(stored);
    };
    WriteQueue queue(store_, options, events);
    queue.Push(Batch(1, 4));
    ASSERT_TRUE(WaitFor([&] { return queue.QueuedRows() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first batch is failing
    queue.Push(Batch(5, 3));
    queue.Push(Batch(8, 3));
    queue.Push(Batch(11, 5));
    other_.Allow();
    ASSERT_TRUE(WaitFor([&] { return queue.QueuedRows() == 0; }));
    EXPECT_EQ(queue.Close().stored, 15u);
    std::lock_guard<std::mutex> lock(mutex_);
    // The failing batch was taken alone; then 3 + 3 joined, and 5 more would make 11.
    EXPECT_EQ(commits, (std::vector<std::size_t>{4, 6, 5}));
    EXPECT_EQ(done, std::vector<bool>(4, true));
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= 15; ++i) expected.push_back(i);
    EXPECT_EQ(Values(committed_), expected);
    EXPECT_EQ(Values(store_.ReadAll()), expected);
}

}  // namespace
}  // namespace quorvel::server

namespace quorvel::server {
namespace {

// Views of rows kept by the caller, as a reader's batch views its received bytes.
std::vector<RowView> Views(const std::vector<MessageRow>& rows) {
    std::vector<RowView> views;
    for (const MessageRow& row : rows) views.push_back(ViewOf(row));
    return views;
}

// Batches of views are stored as their rows, in the order pushed among batches of rows; they
// merge only with each other, and without committedViews they are committed as rows.
TEST_F(WriteQueueTest, BatchesOfViewsKeepTheOrderAndMergeWithTheirKind) {
    other_.Refuse();
    WriteQueueOptions options = Options();
    options.mergeRows = 20;
    WriteQueue::Events events = events_;
    std::vector<std::size_t> commits;
    events.committed = [this, &commits](std::vector<MessageRow> rows) {
        std::lock_guard<std::mutex> lock(mutex_);
        commits.push_back(rows.size());
        committed_.insert(committed_.end(), rows.begin(), rows.end());
    };
    const std::vector<MessageRow> second = Batch(3, 2);
    const std::vector<MessageRow> third = Batch(5, 3);
    WriteQueue queue(store_, options, events);
    queue.Push(Batch(1, 2));
    ASSERT_TRUE(WaitFor([&] { return queue.QueuedRows() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the first batch is failing
    queue.PushViews(Views(second), std::vector<char>(16, 'x'));
    queue.PushViews(Views(third), {});
    queue.Push(Batch(8, 2));
    other_.Allow();
    ASSERT_TRUE(WaitFor([&] { return queue.QueuedRows() == 0; }));
    EXPECT_EQ(queue.Close().stored, 9u);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(commits, (std::vector<std::size_t>{2, 5, 2}));
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= 9; ++i) expected.push_back(i);
    EXPECT_EQ(Values(committed_), expected);
    const std::vector<MessageRow> stored = store_.ReadAll();
    ASSERT_EQ(stored.size(), 9u);
    EXPECT_EQ(Values(stored), expected);
    MessageRow expectedRow = second[0];
    expectedRow.id = stored[2].id;
    EXPECT_EQ(stored[2], expectedRow);
}

// A database given up spills batches of views as their rows.
TEST_F(WriteQueueTest, BatchesOfViewsAreSpilledWhenTheDatabaseIsGivenUp) {
    other_.Refuse();
    WriteQueueOptions options = Options();
    options.giveUpAfter = std::chrono::milliseconds(0);
    const std::vector<MessageRow> rows = Batch(1, 3);
    WriteQueue queue(store_, options, events_);
    queue.PushViews(Views(rows), {});
    const WriteOutcome outcome = queue.Close();
    EXPECT_EQ(outcome.stored, 0u);
    EXPECT_EQ(outcome.spilled, 3u);
    ASSERT_FALSE(outcome.spillPath.empty());
    const auto spilled = testing::RowsFromJsonl(
        dir_.Read(std::filesystem::path(outcome.spillPath).filename().string()));
    ASSERT_EQ(spilled.size(), 3u);
    EXPECT_EQ(Values(spilled), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(spilled[0].raw, "1");
}

}  // namespace
}  // namespace quorvel::server
