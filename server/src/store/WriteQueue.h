// The database writes, on a thread of their own behind a queue bounded in rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ClockWatch.h"
#include "store/MessageStore.h"
#include "store/SpillFile.h"

namespace quorvel::server {

struct WriteQueueOptions {
    std::size_t capacityRows = 50000;  // Full() from here on
    std::chrono::milliseconds firstRetry{50};
    std::chrono::milliseconds longestRetry{2000};
    // A batch that keeps failing this long is given up: it and everything after it is spilled.
    std::chrono::milliseconds giveUpAfter{60000};
    std::string spillPrefix;  // SpillFile's prefix: the database's path or a folder's + its name
    std::uintmax_t spillReserveBytes = 0;  // disk space kept for the spill file
    // Told of each batch written, with how long its transaction took (the server's metrics).
    std::function<void(std::size_t rows, std::chrono::microseconds took)> onBatch;
    // Retention: rows received longer ago than this are deleted, pruneRows at a time between
    // batches, from the start and then every pruneEvery. Unset: every row is kept.
    std::optional<std::chrono::microseconds> keep;
    std::size_t pruneRows = 1000;
    std::chrono::milliseconds pruneEvery{60000};
    // Chunk summaries whose messages were all received longer ago than this are deleted at the
    // end of each pruning round. Unset: kept for ever.
    std::optional<std::chrono::microseconds> keepSummaries = std::nullopt;
    // Packing: rows received longer ago than this go into chunks, packRows looked at per
    // transaction between batches, from the start and then every packEvery. Unset: no packing.
    std::optional<std::chrono::microseconds> packAfter = std::nullopt;
    std::size_t packRows = 0;  // 0: the store's PackRowsPerTransaction
    std::chrono::milliseconds packEvery{60000};
    // Batches waiting behind the one to write join it in its transaction while together they
    // hold at most this many rows (0: every batch is a transaction of its own). done is then
    // told once per batch pushed.
    std::size_t mergeRows = 0;
};

// What became of every row pushed, once Close() returns.
struct WriteOutcome {
    std::size_t stored = 0;
    std::size_t spilled = 0;
    std::size_t lost = 0;      // neither stored nor in the spill file
    std::size_t peakRows = 0;  // the most rows ever waiting, the batch being written included
    std::size_t pruned = 0;    // old rows deleted for keep
    std::size_t packed = 0;    // rows packed into chunks for packAfter
    std::string failure;       // why the database was given up; empty when it was not
    std::string spillPath;     // empty when nothing was spilled
    std::string spillError;    // why rows were lost
    std::string database;      // where the stored rows are, when not where they were at first
};

// Batches are committed in order, one transaction each. A batch that fails is kept and tried
// again (50 ms, doubling up to 2 s apart) while later ones wait behind it; the owner stops reading
// while Full(). Errors that cannot heal (a corrupt file) and a failure lasting giveUpAfter give
// the database up: from then on every row goes to the spill file. During Close() a failing
// batch gets one more try. With keep, old rows are deleted in small transactions between
// batches, so a batch waits behind one of them at most.
class WriteQueue {
  public:
    struct Events {
        // On the writer thread, after each commit, with the rows stored.
        std::function<void(std::vector<MessageRow>)> committed;
        // On the writer thread, when a queue that was full has room again (half empty).
        std::function<void()> roomAgain;
        // On the writer thread, once, when the database is given up.
        std::function<void(const std::string& why)> gaveUp;
        // On the writer thread, after each batch in the order pushed, once it is stored (true)
        // or spilled or lost (false).
        std::function<void(bool stored)> done = nullptr;
        // On the writer thread, after each commit of views (PushViews), when set; else those go
        // to committed as rows of their own.
        std::function<void(const std::vector<RowView>&)> committedViews = nullptr;
    };

    WriteQueue(MessageStore& store, WriteQueueOptions options, Events events);
    ~WriteQueue();
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // Never refuses a batch: the owner bounds memory by not reading while Full().
    void Push(std::vector<MessageRow> batch);
    // A batch of rows that view bytes: the queue keeps bytes until the batch is done, and stores
    // the views in place. Batches of either kind keep one order.
    void PushViews(std::vector<RowView> views, std::vector<char> bytes);
    bool Full() const;
    std::size_t QueuedRows() const;
    // Blocks until every row pushed is stored, spilled or counted lost; ends the thread.
    WriteOutcome Close();
    // The owner is stopping and batches may still come: from now on a failing batch gets one
    // more try, as in Close(), and the database is then given up.
    void Hurry();

  private:
    // Rows of their own, or views into buffers that go with them (several once merged).
    struct Batch {
        std::vector<MessageRow> rows;
        std::vector<RowView> views;
        std::vector<std::vector<char>> buffers;
        std::size_t Size() const { return rows.size() + views.size(); }
    };

    void Add(Batch batch);
    void Run();
    // Stores the front batch (or spills it); called and returns with the lock held.
    void WriteFront(std::unique_lock<std::mutex>& lock);
    bool PruneDue() const;
    // One transaction of the current pruning round; writer thread, without the lock.
    void PruneStep();
    // One transaction of folding summaries whose detail is gone into their days; how many.
    std::size_t FoldStep();
    bool PackDue() const;
    std::size_t PackRows() const;
    // One transaction of the current packing round; writer thread, without the lock.
    void PackStep();
    // Tries the batch until it is stored (true) or the database is given up (false).
    bool StoreWithRetry(const Batch& batch);
    void GiveUp(const std::string& why, std::unique_lock<std::mutex>& lock);
    // The store's CheckFile(), its failure logged; writer thread, without the lock.
    void CheckFile();
    static constexpr std::chrono::seconds kFileCheckEvery{1};
    // Notes the oldest row of a committed batch for retention; writer thread.
    void NoteCommitted(const Batch& batch);
    // Logs a jump of the wall clock; writer thread.
    void WatchClock();
    void Spill(const Batch& batch);

    MessageStore& store_;
    const WriteQueueOptions options_;
    const Events events_;
    const std::string named_;  // the store's Describe() at first
    SpillFile spill_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Batch> batches_;  // the front one is being written
    std::size_t queuedRows_ = 0;
    bool wasFull_ = false;
    bool closing_ = false;
    bool hurry_ = false;
    bool gaveUp_ = false;
    WriteOutcome outcome_;

    // Pruning, on the writer thread only. A round deletes every row older than its cutoff.
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextPrune_{};  // due at once
    std::string pruneCutoff_;        // empty between rounds
    std::size_t roundRows_ = 0;
    std::size_t roundSteps_ = 0;
    Clock::duration longestStep_{};
    // The oldest received_at of the rows committed within the last keep of steady time, as a
    // queue of (commit, oldest of that batch) whose values rise from the front: retention
    // never deletes those, whatever the wall clock says.
    std::deque<std::pair<Clock::time_point, std::string>> recent_;
    ClockWatch clock_;
    // Packing, the same way.
    Clock::time_point nextPack_{};
    std::string packCutoff_;
    std::size_t packRoundRows_ = 0;
    std::size_t packRoundSteps_ = 0;
    Clock::duration longestPack_{};

    std::thread thread_;  // started once everything above is ready
};

}  // namespace quorvel::server
