// Reads the server's database read-only while it runs, a few rows at a time:
// each call hands the rows committed since the last one to the checker.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Checker.h"

namespace quorvel::load {

// The rows of one server's database, read in the order of their ids.
class RowSource {
  public:
    virtual ~RowSource() = default;
    // Reads the rows after the last one read; visibleUs is the time at which
    // the read started (µs since the epoch). Returns the number of rows read.
    virtual std::uint64_t ReadNew(OrderChecker& checker, std::int64_t visibleUs) = 0;
};

// True for a libpq connection URI (postgresql://... or postgres://...).
bool IsPostgresUri(const std::string& db);

// A PostgreSQL database for a URI, else an SQLite file. Throws when it cannot be opened (or
// has no messages table yet).
std::unique_ptr<RowSource> OpenStoredRows(const std::string& db);

// An SQLite database, opened read-only.
class StoredRows final : public RowSource {
  public:
    // Throws when the database cannot be opened.
    explicit StoredRows(const std::string& path);

    std::uint64_t ReadNew(OrderChecker& checker, std::int64_t visibleUs) override;

  private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    std::unique_ptr<sqlite3, Closer> db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> query_;
    std::int64_t lastId_ = 0;
};

}  // namespace quorvel::load
