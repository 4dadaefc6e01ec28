#include "StoredRows.h"

#include <stdexcept>

#ifdef QUORVEL_LOAD_POSTGRESQL
#include "PgStoredRows.h"
#endif

namespace quorvel::load {

namespace {

std::string_view Text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string_view(text, std::size_t(sqlite3_column_bytes(s, column)))
                : std::string_view();
}

}  // namespace

bool IsPostgresUri(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::unique_ptr<RowSource> OpenStoredRows(const std::string& db) {
    if (IsPostgresUri(db)) {
#ifdef QUORVEL_LOAD_POSTGRESQL
        return std::make_unique<PgStoredRows>(db);
#else
        throw std::runtime_error("this quorvel-load was built without PostgreSQL (libpq)");
#endif
    }
    return std::make_unique<StoredRows>(db);
}

StoredRows::StoredRows(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : "out of memory"));
    }
    sqlite3_busy_timeout(db_.get(), 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(),
                           "SELECT id, received_at, peer, channel, kind, label, value, valid "
                           "FROM messages WHERE id > ?1 ORDER BY id",
                           -1, &s, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot read messages: ") + sqlite3_errmsg(raw));
    }
    query_.reset(s);
}

std::uint64_t StoredRows::ReadNew(OrderChecker& checker, std::int64_t visibleUs) {
    sqlite3_stmt* s = query_.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, lastId_);
    std::uint64_t count = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        lastId_ = sqlite3_column_int64(s, 0);
        StoredRow row;
        row.receivedUs = ParseReceivedAt(Text(s, 1)).value_or(0);
        row.peer = Text(s, 2);
        if (sqlite3_column_type(s, 3) != SQLITE_NULL) row.channel = sqlite3_column_int(s, 3);
        row.kind = Text(s, 4);
        if (sqlite3_column_type(s, 5) != SQLITE_NULL) row.label = Text(s, 5);
        if (sqlite3_column_type(s, 6) != SQLITE_NULL) row.value = sqlite3_column_int64(s, 6);
        row.valid = sqlite3_column_int(s, 7) != 0;
        checker.Add(row, visibleUs);
        ++count;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_BUSY) {
        throw std::runtime_error(std::string("reading messages: ") + sqlite3_errmsg(db_.get()));
    }
    return count;
}

}  // namespace quorvel::load
