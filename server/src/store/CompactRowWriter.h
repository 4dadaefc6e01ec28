// Inserts rows into the compact table (SqliteRows.h) inside the caller's transaction: names the
// connection and label of each by an id, made the first time it comes, and keeps raw only where
// the view cannot rebuild it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/RowView.h"

namespace quorvel::server {

class CompactRowWriter {
  public:
    explicit CompactRowWriter(sqlite3* db);

    // Inserts one row with id, or the next id where id is nullopt. Throws StorageError.
    void Insert(const RowView& row, std::optional<std::int64_t> id);
    // After the transaction: the ids made in it are kept, or forgotten with its rollback.
    void Committed();
    void RolledBack();

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

    Statement Prepare(const char* sql);
    [[noreturn]] void Fail(const std::string& what, int code);
    std::int64_t Micros(std::string_view receivedAt);
    std::int64_t ConnectionId(const RowView& row);
    std::optional<std::int64_t> LabelId(const RowView& row);
    // The id that find gives for the bound name, or the one insert makes.
    std::int64_t FindOrMake(sqlite3_stmt* find, sqlite3_stmt* make);

    sqlite3* db_;
    Statement insert_, findConnection_, makeConnection_, findLabel_, makeLabel_;
    std::unordered_map<std::string, std::int64_t> connections_, labels_;
    // The names given an id by the open transaction.
    std::vector<std::string> madeConnections_, madeLabels_;
    std::string key_;  // reused for each lookup
    // The second of the last receive time read, and its text up to the fraction.
    std::string second_;
    std::int64_t secondMicros_ = 0;
};

}  // namespace quorvel::server
