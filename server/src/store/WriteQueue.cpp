/*
 * Takes batches of rows from their owner and commits them to the message store from a single
 * writer thread, so that a slow or failing database does not block the pushing side. Push and
 * PushViews append under mutex_ and wake Run, which merges and stores the front batch, then fits
 * in one pruning and one packing step. Slow work and the event callbacks run with the mutex
 * released; the queue, its flags and outcome_ are touched only with it held. A failing batch is
 * retried with growing waits until it succeeds or GiveUp sets gaveUp_, after which batches go to
 * the spill file.
 */
#include "store/WriteQueue.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/Log.h"
#include "common/TimeBound.h"

namespace quorvel::server {

namespace {

// Retrying cannot mend these (SQLITE_ABORT: a reader's main process is gone); a lock, a full
// disk or a file made read-only can be mended.
bool Hopeless(int code) {
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_ABORT;
}

// One decimal place: 1500 ms becomes "1.5 s".
std::string Seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

WriteQueue::WriteQueue(MessageStore& store, WriteQueueOptions options, Events events)
    : store_(store),
      options_(std::move(options)),
      events_(std::move(events)),
      named_(store.Describe()),
      spill_(options_.spillPrefix, options_.spillReserveBytes) {
    // A failed reservation is only a warning: the queue still starts, and the spill file is needed
    // only once the database is given up.
    const std::string notReserved = spill_.Reserve();
    if (!notReserved.empty()) {
        LogLine("warning: " + notReserved + "; a full disk would leave no room for a spill file");
    }
    // Last on purpose: Run uses the mutex, the queue and the options at once, so they must be
    // complete before the thread exists.
    thread_ = std::thread([this] { Run(); });
}

// Closing twice does no harm: after an explicit Close() the thread is no longer joinable, and the
// second call just returns the outcome again.
WriteQueue::~WriteQueue() { Close(); }

void WriteQueue::Push(std::vector<MessageRow> batch) {
    Batch rows;
    rows.rows = std::move(batch);
    Add(std::move(rows));
}

void WriteQueue::PushViews(std::vector<RowView> views, std::vector<char> bytes) {
    Batch batch;
    batch.views = std::move(views);
    // Moving a vector keeps its elements where they are: the views stay valid.
    batch.buffers.push_back(std::move(bytes));
    Add(std::move(batch));
}

void WriteQueue::Add(Batch batch) {
    // An empty batch leaves no trace: it never reaches the writer, so done is not told of it
    // either.
    if (batch.Size() == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count covers the batch being written too, since WriteFront takes its rows off only
        // when it has finished with them.
        queuedRows_ += batch.Size();
        batches_.push_back(std::move(batch));
        outcome_.peakRows = std::max(outcome_.peakRows, queuedRows_);
        // Remembered until the queue is half empty, so that WriteFront knows the owner may be
        // waiting for roomAgain.
        if (queuedRows_ >= options_.capacityRows) wasFull_ = true;
    }
    wake_.notify_all();
}

bool WriteQueue::Full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A limit the owner has to respect, not one Add enforces: with a capacity of 50000 and 49999
    // rows queued this is false, and a batch of 1000 still goes in.
    return queuedRows_ >= options_.capacityRows;
}

std::size_t WriteQueue::QueuedRows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedRows_;
}

// Must not be called from an event callback: those run on the writer thread, which cannot join
// itself.
WriteOutcome WriteQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which the writer needs in order to finish.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

// Differs from Close() in that the thread goes on running and takes further batches. The flag is
// never taken back, and it also cuts short a wait between two tries.
void WriteQueue::Hurry() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hurry_ = true;
    }
    wake_.notify_all();
}

void WriteQueue::Run() {
    // Held at the top of every pass; each slow step below releases it and takes it again before
    // the shared state is looked at.
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return !batches_.empty() || closing_; };
    for (;;) {
        // Wakes at least once a second to check the database's file while nothing comes.
        auto until = Clock::now() + kFileCheckEvery;
        // Once the database is given up these times must not count: PruneDue and PackDue would
        // refuse the work, the overdue time would stay in the past, and the wait would return at
        // once for ever.
        const bool prunes = (options_.keep || options_.keepSummaries) && !gaveUp_;
        const bool packs = options_.packAfter && !gaveUp_;
        if (prunes) until = std::min(until, nextPrune_);
        if (packs) until = std::min(until, nextPack_);
        wake_.wait_until(lock, until, ready);
        WatchClock();  // two clock readings: the lock may stay held
        if (batches_.empty()) {
            if (!gaveUp_) {
                // The check may touch the disk, so pushes must not wait for it.
                lock.unlock();
                CheckFile();
                lock.lock();
            }
            if (closing_) {
                // Reported only when the store's description has changed since the constructor
                // ran.
                if (store_.Describe() != named_) outcome_.database = store_.Describe();
                return;
            }
        }
        // Looked at anew, as a batch may have been pushed while CheckFile ran without the lock.
        if (!batches_.empty()) WriteFront(lock);
        // One step per pass. An unfinished round leaves nextPrune_ in the past, so the next pass
        // does not sleep and continues the round after writing a waiting batch.
        if (PruneDue()) {
            lock.unlock();
            PruneStep();
            lock.lock();
        }
        // One packing transaction between two batches, as pruning: a stream of batches that
        // never lets the queue empty must not hold packing back for ever.
        if (PackDue()) {
            lock.unlock();
            PackStep();
            lock.lock();
        }
    }
}

void WriteQueue::WriteFront(std::unique_lock<std::mutex>& lock) {
    // Only this thread removes batches, and push_back leaves references to the front valid.
    // Batches that wait behind it join it, up to mergeRows: one transaction for all of them.
    std::size_t parts = 1;
    // With mergeRows 1000 and batches of 400, 500 and 200 rows, the first two become one of 900
    // and the third stays, as 1100 is too many. With 0 nothing merges, since no queued batch is
    // empty. Rows and views are never mixed, because StoreWithRetry stores a batch as one kind or
    // the other.
    while (batches_.size() > 1 && batches_[0].Size() + batches_[1].Size() <= options_.mergeRows &&
           batches_[0].views.empty() == batches_[1].views.empty()) {
        Batch& front = batches_[0];
        Batch& next = batches_[1];
        front.rows.insert(front.rows.end(), std::make_move_iterator(next.rows.begin()),
                          std::make_move_iterator(next.rows.end()));
        // The views are copied as they are; they stay valid because the buffers they point into
        // are moved along with them, not copied.
        front.views.insert(front.views.end(), next.views.begin(), next.views.end());
        front.buffers.insert(front.buffers.end(), std::make_move_iterator(next.buffers.begin()),
                             std::make_move_iterator(next.buffers.end()));
        // (Erasing inside the deque may move its front: it is taken again below.)
        batches_.erase(batches_.begin() + 1);
        // Remembered for done, which the owner expects once per batch pushed, not once per
        // transaction.
        ++parts;
    }
    Batch& batch = batches_.front();
    const std::size_t rows = batch.Size();
    const bool giveUp = gaveUp_;
    // Pushing goes on during the transaction; the batch stays at the front and in the row count
    // until it is dealt with.
    lock.unlock();
    const bool stored = !giveUp && StoreWithRetry(batch);
    if (!stored) Spill(batch);
    // Before the move below, while the batch still has its rows.
    if (stored) NoteCommitted(batch);
    // Taken out of the queue so that the rows and the buffers behind the views last through the
    // callbacks, after pop_front.
    Batch done = std::move(batch);
    lock.lock();
    batches_.pop_front();
    queuedRows_ -= rows;
    if (stored) outcome_.stored += rows;
    // Half rather than just below the limit, so the owner does not stop and start with every
    // batch: a capacity of 50000 reports room at 25000 rows or fewer, once for each time it filled
    // up.
    const bool room = wasFull_ && queuedRows_ <= options_.capacityRows / 2;
    if (room) wasFull_ = false;
    // The callbacks run unlocked, so they may call Push, Full or QueuedRows, which take the same
    // non-recursive mutex.
    lock.unlock();
    if (stored && !done.views.empty() && events_.committedViews) {
        events_.committedViews(done.views);
    } else if (stored && events_.committed) {
        // Without committedViews the views are turned into rows here, while their buffers are
        // still alive.
        events_.committed(done.views.empty() ? std::move(done.rows) : ToRows(done.views));
    }
    if (events_.done) {
        // Merged batches share one fate, as they were one transaction or were spilled together.
        for (std::size_t part = 0; part < parts; ++part) events_.done(stored);
    }
    if (room && events_.roomAgain) events_.roomAgain();
    lock.lock();
}

bool WriteQueue::PruneDue() const {
    // Refused while closing, so that Close() does not wait for a round of deletions.
    return (options_.keep || options_.keepSummaries) && !gaveUp_ && !closing_ &&
           Clock::now() >= nextPrune_;
}

bool WriteQueue::PackDue() const {
    return options_.packAfter && !gaveUp_ && !closing_ && Clock::now() >= nextPack_;
}

std::size_t WriteQueue::PackRows() const {
    return options_.packRows > 0 ? options_.packRows : store_.PackRowsPerTransaction();
}

void WriteQueue::PackStep() {
    const auto start = Clock::now();
    // An empty cutoff means a new round. It then stays fixed for all steps of the round; one that
    // moved with the clock would keep bringing new rows into reach.
    if (packCutoff_.empty()) {
        const std::int64_t after = options_.packAfter->count();
        const std::int64_t now = NowMicros();
        // Clamped to the epoch, so a clock reading smaller than packAfter gives no negative time.
        packCutoff_ = FormatUtcMicros(now > after ? now - after : 0);
        packRoundRows_ = 0;
        packRoundSteps_ = 0;
        longestPack_ = {};
    }
    MessageStore::PackResult step;
    try {
        step = store_.Pack(packCutoff_, PackRows());
    } catch (const std::exception& e) {
        LogLine(std::string("packing old messages failed: ") + e.what() + "; trying again in " +
                Seconds(options_.packEvery));
        // Ends the round: the next try computes a fresh cutoff instead of going on with this one.
        packCutoff_.clear();
        nextPack_ = Clock::now() + options_.packEvery;
        return;
    }
    const auto end = Clock::now();
    packRoundRows_ += step.packed;
    ++packRoundSteps_;
    longestPack_ = std::max(longestPack_, end - start);
    // Judged by the rows examined, not those packed, as a full step may have packed few or none
    // and still have more rows behind it. The cutoff and nextPack_ are left alone, which keeps
    // PackDue true.
    if (step.examined >= PackRows()) return;  // more to do, after the next batch
    if (packRoundRows_ > 0) {
        char longest[32];
        std::snprintf(longest, sizeof longest, "%.1f ms",
                      std::chrono::duration<double, std::milli>(longestPack_).count());
        LogLine("packed " + std::to_string(packRoundRows_) + " messages received before " +
                packCutoff_ + " (--pack-after) in " + std::to_string(packRoundSteps_) +
                " transactions, the longest " + longest);
        // The round's counters belong to this thread alone, but outcome_ is shared and needs the
        // mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_.packed += packRoundRows_;
    }
    packCutoff_.clear();
    nextPack_ = end + options_.packEvery;
}

// A round goes through deleting messages, folding summaries and deleting old summaries. Each call
// starts again at the first stage, and a stage that did a full pruneRows returns early, so the
// later ones wait until the earlier ones run short.
void WriteQueue::PruneStep() {
    const auto start = Clock::now();
    if (pruneCutoff_.empty()) {
        WatchClock();
        // With only keepSummaries set the cutoff merely marks the round as begun; no messages are
        // deleted.
        const std::int64_t keep = options_.keep ? options_.keep->count() : 0;
        const std::int64_t now = NowMicros();
        pruneCutoff_ = FormatUtcMicros(now > keep ? now - keep : 0);
        // Rows committed within keep of steady time stay, should the wall clock have jumped
        // ahead of them.
        if (options_.keep) {
            const auto steadyCutoff =
                start - std::chrono::duration_cast<Clock::duration>(*options_.keep);
            while (!recent_.empty() && recent_.front().first < steadyCutoff) recent_.pop_front();
            // Keep is one hour, a row came in at 12:00, and ten minutes later the clock leaps from
            // 12:10 to 15:10. The plain cutoff would be 14:10 and delete the row; the front entry,
            // still within an hour of steady time, pulls it back to 12:00.
            if (!recent_.empty() && recent_.front().second < pruneCutoff_) {
                pruneCutoff_ = recent_.front().second;
            }
        }
        roundRows_ = 0;
        roundSteps_ = 0;
        longestStep_ = {};
    }
    std::size_t deleted = 0;
    try {
        if (options_.keep) deleted = store_.DeleteBefore(pruneCutoff_, options_.pruneRows);
    } catch (const std::exception& e) {
        // Not a reason to stop storing: the next round tries again.
        LogLine(std::string("deleting old messages failed: ") + e.what() + "; trying again in " +
                Seconds(options_.pruneEvery));
        pruneCutoff_.clear();
        nextPrune_ = Clock::now() + options_.pruneEvery;
        return;
    }
    const auto end = Clock::now();
    roundRows_ += deleted;
    ++roundSteps_;
    longestStep_ = std::max(longestStep_, end - start);
    // A short step means that nothing older than the cutoff is left: with pruneRows 1000, a step
    // of 1000 goes on and one of 999 ends this stage.
    if (deleted >= options_.pruneRows) return;  // more to do, after the next batch if one waits
    if (options_.keep && FoldStep() >= options_.pruneRows) return;  // the same
    if (options_.keepSummaries) {
        const std::int64_t keep = options_.keepSummaries->count();
        const std::int64_t now = NowMicros();
        // A cutoff of its own, as summaries may be kept far longer than the messages they cover.
        const std::string cutoff = FormatUtcMicros(now > keep ? now - keep : 0);
        try {
            std::size_t summaries = 0;
            std::size_t step;
            do {
                // Repeated until a step comes back short: with pruneRows 1000, steps of 1000, 1000
                // and 300 end the loop with 2300 deleted.
                step = store_.DeleteSummariesBefore(cutoff, options_.pruneRows);
                summaries += step;
            } while (step == options_.pruneRows);
            if (summaries > 0) {
                LogLine("deleted " + std::to_string(summaries) +
                        " summaries of messages received before " + cutoff + " (--keep-summaries)");
            }
        } catch (const std::exception& e) {
            // Only logged: the round still ends below, and the next one tries again.
            LogLine(std::string("deleting old summaries failed: ") + e.what());
        }
    }
    if (roundRows_ > 0) {
        char longest[32];
        std::snprintf(longest, sizeof longest, "%.1f ms",
                      std::chrono::duration<double, std::milli>(longestStep_).count());
        LogLine("deleted " + std::to_string(roundRows_) + " messages received before " +
                pruneCutoff_ + " (--keep) in " + std::to_string(roundSteps_) +
                " transactions, the longest " + longest);
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_.pruned += roundRows_;
    }
    // Back to "between rounds"; the wait is counted from the end of this round, not from its
    // start.
    pruneCutoff_.clear();
    nextPrune_ = end + options_.pruneEvery;
}

std::size_t WriteQueue::FoldStep() {
    try {
        return store_.FoldSummaries(options_.pruneRows);
    } catch (const std::exception& e) {
        // Summaries left unfolded are still read as they are: the next round tries again.
        LogLine(std::string("folding old summaries failed: ") + e.what());
        // Counts as a short step, so PruneStep goes on to the old summaries and can end its round.
        return 0;
    }
}

bool WriteQueue::StoreWithRetry(const Batch& batch) {
    using Clock = std::chrono::steady_clock;
    // Set at the first failure and kept through the retries: it dates the giving up and tells a
    // recovery from an ordinary success.
    std::optional<Clock::time_point> failingSince;
    std::chrono::milliseconds wait = options_.firstRetry;
    int tries = 0;  // failed ones
    for (;;) {
        std::string why;
        // Stands for exceptions that carry no SQLite code; it is not among the hopeless ones, so
        // they are retried.
        int code = SQLITE_ERROR;
        try {
            const auto started = Clock::now();
            if (batch.views.empty()) {
                store_.Insert(batch.rows);
            } else {
                store_.InsertViews(batch.views);
            }
            // Only the successful try is reported and timed, without the failed ones or the waits
            // before it.
            if (options_.onBatch) {
                options_.onBatch(
                    batch.Size(),
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
            }
            // The queue's count still includes this batch, so it is subtracted: with 700 rows
            // queued and a batch of 200, the log says 500 follow.
            if (failingSince) {
                LogLine("database writes work again after " +
                        Seconds(Clock::now() - *failingSince) + " and " + std::to_string(tries) +
                        " tries: a batch of " + std::to_string(batch.Size()) + " is in; the " +
                        std::to_string(QueuedRows() - batch.Size()) +
                        " more messages kept meanwhile follow");
            }
            return true;
        } catch (const StorageError& e) {
            why = e.what();
            code = e.Code();
        } catch (const std::exception& e) {
            why = e.what();
        }
        const auto now = Clock::now();
        ++tries;
        // Logged before the lock is taken, because QueuedRows() locks the same mutex; the later
        // message reads queuedRows_ directly, as the lock is held by then.
        if (!failingSince) {
            failingSince = now;
            LogLine("database write failed: " + why + "; keeping the " +
                    std::to_string(QueuedRows()) +
                    " messages waiting and trying again; reading pauses while " +
                    std::to_string(options_.capacityRows) + " are waiting");
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Tested after a failure, not before a try, so a batch that comes up during Close() or
        // after Hurry() still gets its attempt.
        if (Hopeless(code) || closing_ || hurry_ || now - *failingSince >= options_.giveUpAfter) {
            GiveUp(why + " (failing for " + Seconds(now - *failingSince) + ")", lock);
            return false;
        }
        if (tries > 1) {
            LogLine("database still failing (try " + std::to_string(tries) + ", " +
                    std::to_string(queuedRows_) + " messages waiting): " + why + "; next try in " +
                    std::to_string(wait.count()) + " ms");
        }
        // A push also notifies wake_, but the condition ignores it: new batches do not shorten the
        // wait, closing and hurrying do.
        wake_.wait_for(lock, wait, [this] { return closing_ || hurry_; });
        // From 50 ms the waits run 50, 100, 200, 400, 800, 1600 and then 2000 ms each.
        wait = std::min(wait * 2, options_.longestRetry);
    }
}

// Adds to recent_, from which PruneStep takes its lower limit. The values must rise from front to
// back, so that the front is the oldest time still protected.
void WriteQueue::NoteCommitted(const Batch& batch) {
    if (!options_.keep || batch.Size() == 0) return;
    std::string_view oldest;
    for (const MessageRow& row : batch.rows) {
        if (oldest.empty() || row.receivedAt < oldest) oldest = row.receivedAt;
    }
    for (const RowView& view : batch.views) {
        if (oldest.empty() || view.receivedAt < oldest) oldest = view.receivedAt;
    }
    // An entry that is not older than this one goes sooner and holds back no more.
    while (!recent_.empty() && recent_.back().second >= oldest) recent_.pop_back();
    // After the clock went back, a batch whose oldest row is 12:03 removes an entry of 12:05
    // before it is added behind one of 12:00. The new entry is both older and committed later, so
    // it protects everything the removed one did.
    recent_.emplace_back(Clock::now(), std::string(oldest));
}

void WriteQueue::WatchClock() {
    const auto jump = clock_.Check();
    if (!jump) return;
    // The size is printed without a sign, as the words tell the direction: a jump of -90 s reads
    // "back by 90.0 s".
    char size[48];
    std::snprintf(size, sizeof size, "%.1f s",
                  std::chrono::duration<double>(jump->count() < 0 ? -*jump : *jump).count());
    LogLine(
        std::string("the wall clock jumped ") + (jump->count() > 0 ? "forward" : "back") + " by " +
        size + "; received_at follows it" +
        (jump->count() < 0 ? " (rows received from now on have earlier times than those before)"
                           : "") +
        (options_.keep ? ", --keep keeps every message received within it of steady time" : ""));
}

void WriteQueue::CheckFile() {
    // Nothing may escape here: an exception leaving the thread's function would end the whole
    // process.
    try {
        store_.CheckFile();
    } catch (const std::exception& e) {
        // The next batch tries again, with the retries of a failing write.
        LogLine(std::string("the database file cannot be checked or put back: ") + e.what());
    }
}

// Called with the lock held and returns with it released, so that logging and the callback run
// without it. gaveUp_ is never reset: there is no way back to the database for this queue.
void WriteQueue::GiveUp(const std::string& why, std::unique_lock<std::mutex>& lock) {
    gaveUp_ = true;
    outcome_.failure = why;
    const std::size_t waiting = queuedRows_;
    lock.unlock();
    LogLine("giving up on the database: " + why + "; the " + std::to_string(waiting) +
            " messages waiting and every one read from now on go to a spill file");
    // Told before the failed batch is spilled and before done reports it.
    if (events_.gaveUp) events_.gaveUp(why);
}

// Called without the lock, as writing the file can be slow; only the bookkeeping below takes it.
void WriteQueue::Spill(const Batch& batch) {
    std::size_t written = 0;
    if (batch.views.empty()) {
        written = spill_.Write(batch.rows);
    } else {
        written = spill_.Write(ToRows(batch.views));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.spilled += written;
    // Rows the file did not take are lost: 320 written of a batch of 500 count as 320 spilled and
    // 180 lost.
    outcome_.lost += batch.Size() - written;
    outcome_.spillPath = spill_.Path();
    if (written < batch.Size()) outcome_.spillError = spill_.Error();
}

}  // namespace quorvel::server
