// The message database: one SQLite file in WAL mode.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::server {

// One row of the messages table.
struct MessageRow {
    std::int64_t id = 0;         // assigned by the database; ignored on insert
    std::string receivedAt;      // UTC, e.g. "2024-03-05T13:07:09.123456Z"
    std::string device;          // the peer's address: a client's connections share it
    std::string peer;            // address and port of the connection
    std::optional<int> channel;  // unset until a greeting named it
    std::string kind;  // greeting, count, time, reading, unknown-greeting, over-long, unterminated
    std::optional<std::string> label;
    std::optional<std::int64_t> value;
    std::optional<std::string> instant;  // time messages: the instant in UTC
    std::string raw;                     // the message's bytes, without the NUL
    bool valid = false;
    std::optional<std::string> fault;

    bool operator==(const MessageRow& other) const;
};

struct RowFilter {
    std::optional<std::string> device;
    std::optional<std::string> since;                 // receivedAt >= since (same text form)
    std::optional<std::string> until = std::nullopt;  // receivedAt < until (same text form)
    std::optional<std::string> kind = std::nullopt;
    std::optional<std::string> label = std::nullopt;
};

// A failure of the database, with SQLite's primary result code (SQLITE_BUSY, SQLITE_FULL, ...).
class StorageError : public std::runtime_error {
  public:
    StorageError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int Code() const { return code_; }

  private:
    int code_;
};

class MessageStore {
  public:
    enum class Mode { kWrite, kRead };
    // kWrite opens or creates the database at path, in WAL mode, with the schema, and proves
    // with one write transaction that it can store. It refuses (throws StorageError) a path that
    // would not be kept (empty, ":memory:", a "file:" URI), a database it cannot write, and one
    // whose messages table belongs to another program; the last before changing anything in it.
    // kRead opens an existing one for reading only.
    explicit MessageStore(const std::string& path, Mode mode = Mode::kWrite);

    // Stores rows in one transaction, in order. Throws StorageError on failure, storing none.
    void Insert(const std::vector<MessageRow>& rows);

    // Calls visit for every row that passes filter, in the order of storing.
    void Read(const RowFilter& filter, const std::function<void(const MessageRow&)>& visit);
    std::vector<MessageRow> ReadAll(const RowFilter& filter = {});

    // The connection, for read-only queries of other parts (the summary).
    sqlite3* Handle() const { return db_.get(); }

  private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

    void Exec(const char* sql);
    std::string QueryText(const char* sql);  // the first column of the first row, or ""
    Statement Prepare(const char* sql);
    [[noreturn]] void Fail(const std::string& what);
    [[noreturn]] void Fail(const std::string& what, int code);
    // Throws unless the messages table is missing or has exactly this server's columns.
    void CheckForeignTable(const std::string& named);

    std::string path_;

    std::unique_ptr<sqlite3, Closer> db_;
    Statement insert_;
};

// Collects rows and writes them as one transaction when asked.
class BatchWriter {
  public:
    explicit BatchWriter(MessageStore& store) : store_(store) {}

    void Add(MessageRow row) { pending_.push_back(std::move(row)); }
    std::size_t Size() const { return pending_.size(); }
    // Writes what is pending; returns the stored rows (valid until the next call).
    const std::vector<MessageRow>& Flush();

  private:
    MessageStore& store_;
    std::vector<MessageRow> pending_;
    std::vector<MessageRow> stored_;
};

}  // namespace quorvel::server
