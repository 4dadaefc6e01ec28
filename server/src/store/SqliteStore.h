// The message database in one SQLite file in WAL mode.
#pragma once

#include <sqlite3.h>

#include "store/ChunkPacker.h"
#include "store/CompactRowWriter.h"
#include "store/MessageStore.h"
#include "store/SqliteRows.h"
#include "store/SummaryDays.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::server {

// Before any database is opened: SQLite then keeps no statistics of its memory, whose one global
// mutex each allocation of every connection would otherwise take. Does nothing once SQLite runs.
void KeepNoSqliteMemoryStatistics();

class SqliteStore final : public MessageStore {
  public:
    // kWrite opens or creates the database at path, in WAL mode, with the schema, and proves
    // with one write transaction that it can store. It refuses (throws StorageError) a path that
    // would not be kept (empty, ":memory:", a "file:" URI), a database it cannot write, and one
    // whose messages table belongs to another program; the last before changing anything in it.
    // A table of an earlier version (without scaled and unit) gets the new columns.
    // kUpdate does the same with an existing database only; kRead opens an existing one for
    // reading only, of this version or an earlier one.
    // Threads::kOneAtATime opens the connection without SQLite's own mutexes: for a store that
    // only one thread uses at a time (the writer thread's), never two at once.
    enum class Threads { kShared, kOneAtATime };
    explicit SqliteStore(const std::string& path, Mode mode = Mode::kWrite,
                         Threads threads = Threads::kShared);

    // Stores rows in one transaction, in order. Throws StorageError on failure, storing none.
    void Insert(const std::vector<MessageRow>& rows) override;
    // The same, binding the values in place in the bytes the views show.
    void InsertViews(const std::vector<RowView>& rows) override;

    // Calls visit for every row that passes filter, in the order of storing.
    void Read(const RowFilter& filter,
              const std::function<void(const MessageRow&)>& visit) override;
    std::string Describe() const override { return path_; }

    // Before each transaction: when the path no longer names the file this connection writes
    // (it was deleted, or another file was put there), the rows of the open file are written
    // to a file at the path again (deleted) or to a new file beside it (replaced, which is
    // left as it is: Describe() names the new one), logged once, and storing goes on there.
    void CheckFile() override;

    // Deletes at most limit rows received before `before` (received_at text form), the oldest
    // first, in one short transaction; returns how many it deleted.
    std::size_t DeleteBefore(const std::string& before, std::size_t limit) override;

    // Packs in one transaction (MessageStore::Pack); rows it keeps are not looked at again by
    // this store.
    PackResult Pack(const std::string& before, std::size_t limit) override;
    StoredCounts Counts() override;
    std::size_t DeleteSummariesBefore(const std::string& before, std::size_t limit) override;
    std::size_t FoldSummaries(std::size_t limit) override;
    // False for a database without the chunks table (of an earlier version, opened for reading).
    bool HasChunks() const { return hasChunks_; }
    // The same for the summary_days table.
    bool HasDays() const { return hasDays_; }

    // False for a database of an earlier version opened for reading: it has no scaled and unit.
    bool HasUnits() const override { return hasUnits_; }

    // The connection, for read-only queries of other parts (the summary).
    sqlite3* Handle() const { return db_.get(); }
    // Where the database keeps its rows.
    const SqliteRows& Rows() const { return rows_; }

  private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

    template <typename Row>
    void InsertRows(const std::vector<Row>& rows);
    // The rows of InsertRows' transaction, the first with the id after idsUpTo_ where below.
    template <typename Row>
    void InsertCompact(const std::vector<Row>& rows, bool below);
    template <typename Row>
    void InsertText(const std::vector<Row>& rows, bool below);
    void Exec(const char* sql);
    std::string QueryText(const char* sql);  // the first column of the first row, or ""
    Statement Prepare(const char* sql);
    // The detail of chunks before `before`, at most about limit messages of it.
    // Inserts a new chunk or updates one packed before, inside the caller's transaction; false
    // when the chunk to update is no longer as planned.
    bool WriteChunk(const ChunkWrite& write);
    std::size_t DeleteChunkDetail(const std::string& before, std::size_t limit);
    // The days of folded summaries whose messages were all received before, while about
    // limit of their minutes are left to take; returns the minutes deleted.
    std::size_t DeleteSummaryDays(std::int64_t beforeMicros, std::int64_t limit);
    std::optional<DayRow> LoadDay(const DayKey& key, std::int64_t day);
    void WriteDay(const DayRow& row);
    [[noreturn]] void Fail(const std::string& what);
    [[noreturn]] void Fail(const std::string& what, int code);
    // The columns of the messages table as "name TYPE, ..."; "" when there is none, or where
    // messages is the view of compact rows.
    std::string TableColumns();
    // Throws unless the messages table is missing or has exactly the columns of this server or
    // of its earlier version.
    void CheckForeignTable(const std::string& named);

    // Opens path_ for writing as the constructor does; the statements come with it.
    void Open(Mode mode);
    // Copies the open database to target (which must not exist) and closes it.
    void CopyAndClose(const std::string& target);

    std::string path_;
    Threads threads_ = Threads::kShared;  // kept for a reopen at the path
    // The file the connection writes, as stat() named it at the open (write modes only).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> file_;
    // The same for its WAL and shared memory files, PATH-wal and PATH-shm.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> wal_, shm_;

    std::unique_ptr<sqlite3, Closer> db_;
    SqliteRows rows_ = SqliteRows::Compact();
    Statement insert_;  // of text rows
    std::unique_ptr<CompactRowWriter> compactWriter_;
    Statement deleteBefore_;
    bool hasUnits_ = true;
    bool hasChunks_ = true;
    bool hasDays_ = true;  // the summary_days table

    Statement selectPackable_;
    Statement insertChunk_;
    Statement updateChunk_;
    Statement loadChunk_;
    Statement deletePacked_;
    ChunkPacker packer_;
    // The last row Pack looked at: the rows up to it that stayed rows stay so.
    std::string packedUpTo_;
    std::int64_t packedUpToId_ = 0;
    // The largest id this store has seen stored, as a row or in a chunk: new rows get larger
    // ones, whatever packing and pruning took.
    Statement largestId_;
    std::int64_t idsUpTo_ = 0;
};

}  // namespace quorvel::server
