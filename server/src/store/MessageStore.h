// The message database as the server sees it: rows in, rows out. SqliteStore and PgStore
// implement it; OpenStore (OpenStore.h) picks one by the --db value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/MessageRow.h"
#include "common/RowView.h"

namespace quorvel::server {

struct RowFilter {
    std::optional<std::string> device;
    std::optional<std::string> since;                 // receivedAt >= since (same text form)
    std::optional<std::string> until = std::nullopt;  // receivedAt < until (same text form)
    std::optional<std::string> kind = std::nullopt;
    std::optional<std::string> label = std::nullopt;
};

// A failure of the database, with an SQLite primary result code (SQLITE_BUSY, SQLITE_FULL, ...);
// PgStore maps its failures onto the same codes (a lost connection is SQLITE_IOERR).
class StorageError : public std::runtime_error {
  public:
    StorageError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int Code() const { return code_; }

  private:
    int code_;
};

class MessageStore {
  public:
    // kWrite opens or creates the database with the schema, adding the columns of readings in
    // units to a table of an earlier version; kUpdate does the same with an existing database
    // only; kRead opens an existing one for reading only, of this version or an earlier one.
    enum class Mode { kWrite, kRead, kUpdate };

    virtual ~MessageStore() = default;

    // Stores rows in one transaction, in order. Throws StorageError on failure, storing none.
    virtual void Insert(const std::vector<MessageRow>& rows) = 0;
    // The same for rows that view bytes kept elsewhere; this one makes rows of them and Inserts
    // them, a backend that can store the views in place overrides it.
    virtual void InsertViews(const std::vector<RowView>& rows);

    // Calls visit for every row that passes filter: rows of one connection in the order they
    // were stored.
    virtual void Read(const RowFilter& filter,
                      const std::function<void(const MessageRow&)>& visit) = 0;
    std::vector<MessageRow> ReadAll(const RowFilter& filter = {});

    // Deletes at most limit rows received before `before` (received_at text form), the oldest
    // first, in one short transaction; returns how many it deleted. Throws StorageError, and
    // SQLITE_READONLY for a store opened with kRead.
    // Packed messages count as rows here: a chunk received wholly before loses its detail (its
    // payload) and keeps its summary; a chunk across the time keeps only its later messages.
    virtual std::size_t DeleteBefore(const std::string& before, std::size_t limit) = 0;

    // Deletes at most limit chunk summaries (with their detail, if they still have it) whose
    // messages were all received before `before`, the oldest first, in one short transaction;
    // returns how many. Then, while fewer than limit went, days of folded summaries whose every
    // message was received before: a day counts as its minutes, so the last may take more.
    virtual std::size_t DeleteSummariesBefore(const std::string& before, std::size_t limit);

    // Folds at most limit chunks whose detail is gone into their days' rows (SummaryDays.h), a
    // series (device, kind, label) at a time, each the oldest first, in one short transaction:
    // so a transaction rewrites the rows of a few days, not one of every device; returns how
    // many it folded.
    virtual std::size_t FoldSummaries(std::size_t limit);

    // Packs at most limit of the rows received before `before` (received_at text form), the
    // oldest first, into chunks (Chunk.h) in one short transaction: each row a chunk gives back
    // byte for byte leaves the table for its chunk, the others stay. Reads give the same rows
    // before and after. Throws StorageError, and SQLITE_READONLY for a store opened with kRead.
    struct PackResult {
        std::size_t examined = 0;  // rows looked at: fewer than limit when none are left
        std::size_t packed = 0;    // rows that went into chunks
    };
    virtual PackResult Pack(const std::string& before, std::size_t limit);
    // The limit to pack with: a transaction costs about a statement per chunk it touches,
    // whatever its rows, so a backend whose statements are round trips takes more rows.
    virtual std::size_t PackRowsPerTransaction() const { return 2000; }

    // How many messages are stored as rows and how many in chunks, read at one moment.
    struct StoredCounts {
        std::int64_t rows = 0;
        // Of the rows: valid counts, times and readings, the messages packing takes when they
        // are old enough (the others stay rows).
        std::int64_t waiting = 0;
        std::int64_t packed = 0;
        std::int64_t chunks = 0;  // that hold the packed messages
        // Messages whose detail is gone and whose chunks' summaries stay.
        std::int64_t summarized = 0;
        // Their summaries: chunks without their detail, and the minutes of the days they were
        // folded into.
        std::int64_t summaries = 0;
    };
    virtual StoredCounts Counts();

    // False for a table of an earlier version opened for reading: its rows have no scaled and
    // unit.
    virtual bool HasUnits() const = 0;

    // The database for the log, without a password.
    virtual std::string Describe() const = 0;

    // Makes sure that what is stored lands where the database is named, should its file have
    // been removed or replaced meanwhile (SQLite); the writer calls it at least once a second.
    // Throws StorageError when that fails.
    virtual void CheckFile() {}
};

}  // namespace quorvel::server
