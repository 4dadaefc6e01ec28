#include "store/SqliteStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "common/Log.h"

namespace quorvel::server {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
    id          INTEGER PRIMARY KEY,
    received_at TEXT    NOT NULL,
    device      TEXT    NOT NULL,
    peer        TEXT    NOT NULL,
    channel     INTEGER,
    kind        TEXT    NOT NULL,
    label       TEXT,
    value       INTEGER,
    instant     TEXT,
    raw         BLOB    NOT NULL,
    valid       INTEGER NOT NULL,
    fault       TEXT,
    scaled      REAL,
    unit        TEXT
);
CREATE INDEX IF NOT EXISTS messages_by_time ON messages (received_at);
-- An index on (device, received_at) made every insert from many devices interleaved several
-- times slower (2,000 rows from 5,000 devices: 78 ms against 10 ms) and no query of the server
-- uses it; databases of earlier versions lose it.
DROP INDEX IF EXISTS messages_by_device_time;
)sql";

// The columns of kSchema's table as PRAGMA table_info names them: those of the first version,
// then the readings in units, added to such a table when it is opened for writing.
constexpr const char* kFirstColumns =
    "id INTEGER, received_at TEXT, device TEXT, peer TEXT, channel INTEGER, kind TEXT, "
    "label TEXT, value INTEGER, instant TEXT, raw BLOB, valid INTEGER, fault TEXT";
const std::string kColumns = std::string(kFirstColumns) + ", scaled REAL, unit TEXT";
constexpr const char* kAddUnits =
    "ALTER TABLE messages ADD COLUMN scaled REAL; ALTER TABLE messages ADD COLUMN unit TEXT";
constexpr int kSchemaVersion = 2;

constexpr int kBusyTimeoutMs = 5000;

void BindText(sqlite3_stmt* s, int index, const std::optional<std::string>& text,
              sqlite3_destructor_type lifetime = SQLITE_TRANSIENT) {
    if (text) {
        sqlite3_bind_text(s, index, text->data(), static_cast<int>(text->size()), lifetime);
    } else {
        sqlite3_bind_null(s, index);
    }
}

// For the rows of an insert, which outlive each step: SQLite reads the values in place.
void BindRowText(sqlite3_stmt* s, int index, const std::optional<std::string>& text) {
    BindText(s, index, text, SQLITE_STATIC);
}

void BindRowText(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void BindRowText(sqlite3_stmt* s, int index, const std::string& text) {
    BindRowText(s, index, std::string_view(text));
}

void BindRowText(sqlite3_stmt* s, int index, const std::optional<std::string_view>& text) {
    if (text) {
        BindRowText(s, index, *text);
    } else {
        sqlite3_bind_null(s, index);
    }
}

std::optional<std::string> ColumnText(sqlite3_stmt* s, int index) {
    if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
}

// A file's device and inode, or nothing when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> FileId(const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(file.st_dev, file.st_ino);
}

}  // namespace

void KeepNoSqliteMemoryStatistics() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

SqliteStore::SqliteStore(const std::string& path, Mode mode, Threads threads)
    : path_(path), threads_(threads) {
    const std::string named = "database \"" + path + "\"";
    if (mode != Mode::kRead) {
        // SQLite keeps these in memory or in a temporary file that is gone at the close.
        if (path.empty() || path == ":memory:") {
            throw StorageError(named + " would not be kept: name a database file", SQLITE_MISUSE);
        }
        // A URI can ask for memory, no locking or an immutable file: only plain paths here.
        if (path.rfind("file:", 0) == 0) {
            throw StorageError(
                named + " is a URI: name a database file (\"./" + path + "\" for a file called so)",
                SQLITE_MISUSE);
        }
    }
    Open(mode);
}

void SqliteStore::Open(Mode mode) {
    const std::string& path = path_;
    const std::string named = "database \"" + path + "\"";
    sqlite3* raw = nullptr;
    int flags = mode == Mode::kRead     ? SQLITE_OPEN_READONLY
                : mode == Mode::kUpdate ? SQLITE_OPEN_READWRITE
                                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (threads_ == Threads::kOneAtATime) flags |= SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) Fail("cannot open database " + path);
    // A short lock by another program is waited out.
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    if (mode == Mode::kRead) {
        // A database of an earlier version reads as rows without units. A failure here (not a
        // database, no table) shows at the first read, as it always has.
        try {
            const std::string columns = TableColumns();
            hasUnits_ = columns != kFirstColumns;
        } catch (const StorageError&) {
        }
        return;
    }
    const char* file = sqlite3_db_filename(db_.get(), "main");
    if (file == nullptr || *file == '\0') {
        throw StorageError(named + " would not be kept: name a database file", SQLITE_MISUSE);
    }
    if (sqlite3_db_readonly(db_.get(), "main") == 1) {
        throw StorageError(named +
                               " cannot be written: it opens read-only (check the permissions "
                               "of the file and its folder)",
                           SQLITE_READONLY);
    }
    CheckForeignTable(named);
    try {
        if (QueryText("PRAGMA journal_mode=WAL") != "wal") {
            throw StorageError("WAL mode is not available here", SQLITE_CANTOPEN);
        }
        // In WAL mode NORMAL keeps every committed transaction through a crash of the
        // process; only a power loss can take back the last ones.
        Exec("PRAGMA synchronous=NORMAL");
        // One write transaction proves that this database stores what it is given.
        Exec("BEGIN IMMEDIATE");
        try {
            // Checked again inside the transaction: another server may have added them meanwhile.
            if (TableColumns() == kFirstColumns) Exec(kAddUnits);
            Exec(kSchema);
            Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
            Exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const StorageError& e) {
        throw StorageError(named + " cannot be written: " + e.what(), e.Code());
    }
    insert_ = Prepare(
        "INSERT INTO messages (received_at, device, peer, channel, kind, label, value, instant, "
        "raw, valid, fault, scaled, unit) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    // The oldest first through messages_by_time, a few at a time: each batch is a short
    // transaction, so the writer of new rows never waits long behind it.
    deleteBefore_ = Prepare(
        "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE received_at < ?1 "
        "ORDER BY received_at LIMIT ?2)");
    file_ = FileId(path);
    wal_ = FileId(path + "-wal");
    shm_ = FileId(path + "-shm");
}

void SqliteStore::CopyAndClose(const std::string& target) {
    Exec("PRAGMA journal_size_limit=0");
    Statement copy = Prepare("VACUUM INTO ?1");
    BindText(copy.get(), 1, target);
    const int rc = sqlite3_step(copy.get());
    if (rc != SQLITE_DONE) {
        std::remove(target.c_str());
        Fail("cannot copy the database to " + target, rc);
    }
    copy.reset();
    // Closing checkpoints into the file this connection has open and empties its own WAL
    // (journal_size_limit 0), but must not remove PATH-wal by name: it may be another's now.
    int persist = 1;
    sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    insert_.reset();
    deleteBefore_.reset();
    db_.reset();
    // Left beside another database, this connection's WAL would be read as that one's.
    const std::string path = path_;
    for (const auto& [end, id] : {std::pair{"-wal", wal_}, std::pair{"-shm", shm_}}) {
        if (id && FileId(path + end) == id) std::remove((path + end).c_str());
    }
}

void SqliteStore::CheckFile() {
    if (!file_) return;
    if (!db_) {
        // A copy was made and the new file could not be opened then: once more.
        Open(Mode::kUpdate);
        return;
    }
    struct stat now {};
    const bool present = stat(path_.c_str(), &now) == 0;
    if (present && now.st_nlink > 0 && std::uint64_t(now.st_dev) == file_->first &&
        std::uint64_t(now.st_ino) == file_->second) {
        return;
    }
    const std::string rows = QueryText("SELECT count(*) FROM messages");
    const std::string was = path_;
    if (!present) {
        // Written beside the path first, then linked there: nothing half-made is at the path,
        // and a file someone put there meanwhile is not overwritten.
        const std::string copy = path_ + ".restoring-" + std::to_string(getpid());
        std::remove(copy.c_str());
        CopyAndClose(copy);
        if (link(copy.c_str(), path_.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            path_ = copy;  // the rows are there; the next check finds the path replaced
            throw StorageError("cannot put the database back at " + was + ": " + why,
                               SQLITE_CANTOPEN);
        }
        std::remove(copy.c_str());
        Open(Mode::kUpdate);
        LogLine("the database file " + was + " was removed while the server ran: its " + rows +
                " messages were written to " + was +
                " again from the open database, and storing goes on there");
        return;
    }
    // Another file is at the path: it is not ours to write. A new file beside it takes ours.
    std::string target;
    for (int n = 1;; ++n) {
        target = was + ".own-" + NowFileStamp() + (n > 1 ? "-" + std::to_string(n) : "") + ".db";
        struct stat taken {};
        if (stat(target.c_str(), &taken) != 0) break;
    }
    CopyAndClose(target);
    path_ = target;
    Open(Mode::kUpdate);
    LogLine("the database file " + was +
            " was replaced by another file while the server ran: that file is left as it "
            "is; the " +
            rows + " messages of this server were written to " + target +
            ", and storing goes on there");
}

std::string SqliteStore::TableColumns() {
    Statement columns = Prepare("SELECT name, type FROM pragma_table_info('messages')");
    std::string found;
    int rc;
    while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
        if (!found.empty()) found += ", ";
        found += ColumnText(columns.get(), 0).value_or("");
        found += ' ';
        found += ColumnText(columns.get(), 1).value_or("");
    }
    if (rc != SQLITE_DONE) Fail("cannot read the table's columns", rc);
    return found;
}

void SqliteStore::CheckForeignTable(const std::string& named) {
    std::string found;
    try {
        found = TableColumns();
    } catch (const StorageError& e) {
        throw StorageError(named + " cannot be read: " + e.what(), e.Code());
    }
    if (!found.empty() && found != kColumns && found != kFirstColumns) {
        throw StorageError(named + " holds a messages table of another program (" + found +
                               "); it was left unchanged",
                           SQLITE_MISMATCH);
    }
}

void SqliteStore::Fail(const std::string& what) {
    Fail(what, db_ ? sqlite3_errcode(db_.get()) : SQLITE_NOMEM);
}

void SqliteStore::Fail(const std::string& what, int code) {
    throw StorageError(what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"),
                       code & 0xff);
}

void SqliteStore::Exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string text = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw StorageError(text, rc & 0xff);
    }
}

std::string SqliteStore::QueryText(const char* sql) {
    Statement query = Prepare(sql);
    const int rc = sqlite3_step(query.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(sql, rc);
    return rc == SQLITE_ROW ? ColumnText(query.get(), 0).value_or("") : std::string();
}

SqliteStore::Statement SqliteStore::Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
        Fail("cannot prepare statement");
    }
    return Statement(statement);
}

void SqliteStore::Insert(const std::vector<MessageRow>& rows) { InsertRows(rows); }

void SqliteStore::InsertViews(const std::vector<RowView>& rows) { InsertRows(rows); }

template <typename Row>
void SqliteStore::InsertRows(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    CheckFile();
    if (!insert_) throw StorageError("database opened for reading only", SQLITE_READONLY);
    Exec("BEGIN IMMEDIATE");
    try {
        sqlite3_stmt* s = insert_.get();
        for (const Row& row : rows) {
            // Every parameter is bound for every row, NULLs included: no clearing needed.
            sqlite3_reset(s);
            BindRowText(s, 1, row.receivedAt);
            BindRowText(s, 2, row.device);
            BindRowText(s, 3, row.peer);
            if (row.channel) {
                sqlite3_bind_int(s, 4, *row.channel);
            } else {
                sqlite3_bind_null(s, 4);
            }
            BindRowText(s, 5, row.kind);
            BindRowText(s, 6, row.label);
            if (row.value) {
                sqlite3_bind_int64(s, 7, *row.value);
            } else {
                sqlite3_bind_null(s, 7);
            }
            BindRowText(s, 8, row.instant);
            sqlite3_bind_blob(s, 9, row.raw.data(), static_cast<int>(row.raw.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int(s, 10, row.valid ? 1 : 0);
            BindRowText(s, 11, row.fault);
            if (row.scaled) {
                sqlite3_bind_double(s, 12, *row.scaled);
            } else {
                sqlite3_bind_null(s, 12);
            }
            BindRowText(s, 13, row.unit);
            const int rc = sqlite3_step(s);
            if (rc != SQLITE_DONE) Fail("cannot store message", rc);
        }
        sqlite3_reset(s);
        Exec("COMMIT");
    } catch (...) {
        sqlite3_reset(insert_.get());
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteStore::Read(const RowFilter& filter,
                       const std::function<void(const MessageRow&)>& visit) {
    // Only the conditions that are asked for, so the indexes can serve them; every value is bound.
    std::string sql =
        "SELECT id, received_at, device, peer, channel, kind, label, value, instant, raw, valid, "
        "fault, ";
    sql += hasUnits_ ? "scaled, unit" : "NULL, NULL";
    sql += " FROM messages WHERE 1";
    const std::pair<const std::optional<std::string>*, const char*> conditions[] = {
        {&filter.device, " AND device = ?"},     {&filter.since, " AND received_at >= ?"},
        {&filter.until, " AND received_at < ?"}, {&filter.kind, " AND kind = ?"},
        {&filter.label, " AND label = ?"},
    };
    for (const auto& [value, condition] : conditions) {
        if (*value) sql += condition;
    }
    sql += " ORDER BY id";
    Statement query = Prepare(sql.c_str());
    sqlite3_stmt* s = query.get();
    int index = 0;
    for (const auto& condition : conditions) {
        if (*condition.first) BindText(s, ++index, *condition.first);
    }
    MessageRow row;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        row.id = sqlite3_column_int64(s, 0);
        row.receivedAt = ColumnText(s, 1).value_or("");
        row.device = ColumnText(s, 2).value_or("");
        row.peer = ColumnText(s, 3).value_or("");
        row.channel.reset();
        if (sqlite3_column_type(s, 4) != SQLITE_NULL) row.channel = sqlite3_column_int(s, 4);
        row.kind = ColumnText(s, 5).value_or("");
        row.label = ColumnText(s, 6);
        row.value.reset();
        if (sqlite3_column_type(s, 7) != SQLITE_NULL) row.value = sqlite3_column_int64(s, 7);
        row.instant = ColumnText(s, 8);
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 9));
        row.raw.assign(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 9)));
        row.valid = sqlite3_column_int(s, 10) != 0;
        row.fault = ColumnText(s, 11);
        row.scaled.reset();
        if (sqlite3_column_type(s, 12) != SQLITE_NULL) row.scaled = sqlite3_column_double(s, 12);
        row.unit = ColumnText(s, 13);
        visit(row);
    }
    if (rc != SQLITE_DONE) Fail("cannot read messages");
}

std::size_t SqliteStore::DeleteBefore(const std::string& before, std::size_t limit) {
    if (!deleteBefore_) throw StorageError("database opened for reading only", SQLITE_READONLY);
    sqlite3_stmt* s = deleteBefore_.get();
    sqlite3_reset(s);
    BindText(s, 1, before);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) Fail("cannot delete old messages", rc);
    return static_cast<std::size_t>(sqlite3_changes(db_.get()));
}

}  // namespace quorvel::server
