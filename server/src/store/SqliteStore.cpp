/*
 * Stores messages in an SQLite file, first as rows and later packed into chunks of one minute,
 * whose detail and summaries are deleted in turn as they age. Opening for writing settles the row
 * layout, brings the schema up to date and prepares the statements; opening for reading leaves
 * these statements empty, and the writing methods refuse on seeing that. Changes of several steps
 * run in BEGIN IMMEDIATE transactions, and the state in memory (idsUpTo_, packer_, the pack
 * position) moves forward after the commit. Before an insert the store also checks that its file
 * is still the one at the path.
 */
#include "store/SqliteStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "common/Log.h"
#include "common/TimeBound.h"
#include "store/ChunkMerge.h"
#include "store/CompactRowWriter.h"
#include "store/SqliteColumns.h"
#include "store/SqliteRows.h"

namespace quorvel::server {

namespace {

// The rows of a database made by an earlier version, kept as they are.
constexpr const char* kTextRowsSchema = R"sql(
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

// Run at each opening for writing, so its tables and indexes use IF NOT EXISTS. In the summaries
// view a row from chunks spans 60 seconds and one from summary_days 86400, with detail 0. The CAST
// keeps the mean from being an integer division: a sum of 10 over 3 values gives 3.33, not 3.
constexpr const char* kSchema = R"sql(
-- Packed history (Chunk.h): valid counts, times and readings of one connection and label in
-- one minute. id is the id of the chunk's first message; a chunk whose detail --keep removed
-- keeps its summary with a NULL payload.
CREATE TABLE IF NOT EXISTS chunks (
    id          INTEGER PRIMARY KEY,
    device      TEXT    NOT NULL,
    peer        TEXT    NOT NULL,
    channel     INTEGER NOT NULL,
    kind        TEXT    NOT NULL,
    label       TEXT,
    unit        TEXT,
    cal_scale   REAL,
    cal_offset  REAL,
    count       INTEGER NOT NULL,
    last_id     INTEGER NOT NULL,
    first_us    INTEGER NOT NULL,
    last_us     INTEGER NOT NULL,
    min_value   INTEGER NOT NULL,
    max_value   INTEGER NOT NULL,
    sum_value   INTEGER NOT NULL,
    min_scaled  REAL,
    max_scaled  REAL,
    sum_scaled  REAL,
    payload     BLOB
);
CREATE INDEX IF NOT EXISTS chunks_by_time ON chunks (first_us);
-- The web view's series: one device's readings of one label over a range.
CREATE INDEX IF NOT EXISTS chunks_by_label ON chunks (device, label, first_us)
    WHERE kind = 'reading';
-- And its clock's offset: the time messages of one device.
CREATE INDEX IF NOT EXISTS chunks_by_clock ON chunks (device, first_us) WHERE kind = 'time';
-- Found by prune to be folded into summary_days, a series at a time: few, as folding removes
-- them.
CREATE INDEX IF NOT EXISTS chunks_without_detail ON chunks (device, kind, label, first_us)
    WHERE payload IS NULL;
-- The summaries of chunks whose detail is gone (SummaryDays.h): one row a day per device,
-- label and calibration, with the day's totals and its minutes packed in payload.
CREATE TABLE IF NOT EXISTS summary_days (
    id          INTEGER PRIMARY KEY,
    device      TEXT    NOT NULL,
    channel     INTEGER NOT NULL,
    kind        TEXT    NOT NULL,
    label       TEXT,
    unit        TEXT,
    cal_scale   REAL,
    cal_offset  REAL,
    day_us      INTEGER NOT NULL,
    first_us    INTEGER NOT NULL,
    last_us     INTEGER NOT NULL,
    count       INTEGER NOT NULL,
    min_value   INTEGER NOT NULL,
    max_value   INTEGER NOT NULL,
    sum_value   INTEGER NOT NULL,
    min_scaled  REAL,
    max_scaled  REAL,
    sum_scaled  REAL,
    minutes     INTEGER NOT NULL,
    payload     BLOB    NOT NULL
);
CREATE INDEX IF NOT EXISTS summary_days_by_label ON summary_days (device, kind, label, day_us);
CREATE INDEX IF NOT EXISTS summary_days_by_time ON summary_days (last_us);
-- Made again at every open for writing: a database of an earlier version has one without the
-- days.
DROP VIEW IF EXISTS summaries;
CREATE VIEW summaries AS SELECT
    device, channel, kind, label, unit,
    strftime('%Y-%m-%dT%H:%M:00Z', first_us / 1000000, 'unixepoch') AS minute,
    first_us, last_us, count,
    min_value, max_value, CAST(sum_value AS REAL) / count AS mean_value,
    min_scaled, max_scaled, sum_scaled / count AS mean_scaled,
    payload IS NOT NULL AS detail, 60 AS span_seconds
  FROM chunks
  UNION ALL SELECT
    device, channel, kind, label, unit,
    strftime('%Y-%m-%dT00:00:00Z', day_us / 1000000, 'unixepoch'),
    first_us, last_us, count,
    min_value, max_value, CAST(sum_value AS REAL) / count,
    min_scaled, max_scaled, sum_scaled / count,
    0, 86400
  FROM summary_days;
)sql";

// The columns of kSchema's table as PRAGMA table_info names them: those of the first version,
// then the readings in units, added to such a table when it is opened for writing.
constexpr const char* kFirstColumns =
    "id INTEGER, received_at TEXT, device TEXT, peer TEXT, channel INTEGER, kind TEXT, "
    "label TEXT, value INTEGER, instant TEXT, raw BLOB, valid INTEGER, fault TEXT";
// Compared as a whole with what TableColumns builds, so names, types, order and the comma and
// space between them all count. ALTER TABLE appends its columns at the end, which is why a table
// extended by kAddUnits reads exactly like this.
const std::string kColumns = std::string(kFirstColumns) + ", scaled REAL, unit TEXT";
constexpr const char* kAddUnits =
    "ALTER TABLE messages ADD COLUMN scaled REAL; ALTER TABLE messages ADD COLUMN unit TEXT";
// PRAGMA user_version: the version of the schema, by the form of the rows.
int SchemaVersion(const SqliteRows& rows) {
    // The number follows the layout of the rows and not the age of the file: a text table of the
    // first version is also marked 4 once its unit columns are added.
    switch (rows.Form()) {
        case SqliteRows::Layout::kText:
            return 4;
        case SqliteRows::Layout::kCompactPerRow:
            return 5;
        case SqliteRows::Layout::kCompact:
            break;
    }
    return 6;
}

// How long SQLite retries a locked database before a call fails with SQLITE_BUSY, which then
// surfaces as a StorageError.
constexpr int kBusyTimeoutMs = 5000;

// Read by position in Read: 0 is the id, 1 to 8 are the key columns ColumnChunkKey expects, 9 is
// first_us and 10 the payload.
constexpr const char* kChunkColumns =
    "id, device, peer, channel, kind, label, unit, cal_scale, cal_offset, first_us, payload";

// A file's device and inode, or nothing when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> FileId(const std::string& path) {
    // Device and inode identify the file itself and not its name, so a file that was swapped for
    // another of the same name is noticed.
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(file.st_dev, file.st_ino);
}

}  // namespace

// Takes effect only before SQLite is initialized; afterwards sqlite3_config refuses with
// SQLITE_MISUSE. So it belongs ahead of the first opened database.
void KeepNoSqliteMemoryStatistics() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

// The name is judged before anything is opened, because opening with SQLITE_OPEN_CREATE could
// already make a file. For reading these names are passed on, as nothing would be stored there.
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

// Also called by CheckFile, with kUpdate, after the database was copied to a new file. It
// therefore sets up everything tied to a connection again: layout, statements, idsUpTo_ and the
// file ids. kUpdate does not create a missing file.
void SqliteStore::Open(Mode mode) {
    const std::string& path = path_;
    const std::string named = "database \"" + path + "\"";
    sqlite3* raw = nullptr;
    int flags = mode == Mode::kRead     ? SQLITE_OPEN_READONLY
                : mode == Mode::kUpdate ? SQLITE_OPEN_READWRITE
                                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Without SQLite's mutex the connection may not be used by two threads at once; the caller
    // promises that with kOneAtATime.
    if (threads_ == Threads::kOneAtATime) flags |= SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Taken over before the result is checked: a failed open usually still returns a handle, which
    // holds the error message for Fail and has to be closed.
    db_.reset(raw);
    if (rc != SQLITE_OK) Fail("cannot open database " + path);
    // A short lock by another program is waited out.
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    if (mode == Mode::kRead) {
        // A database of an earlier version reads as rows without units. A failure here (not a
        // database, no table) shows at the first read, as it always has.
        try {
            rows_ = SqliteRows::Of(db_.get());
            // False only for a text table with the columns of the first version; Read then selects
            // NULLs in place of scaled and unit.
            hasUnits_ = rows_.IsCompact() || TableColumns() != kFirstColumns;
            hasChunks_ = !QueryText("SELECT name FROM sqlite_master WHERE name = 'chunks'").empty();
            hasDays_ =
                !QueryText("SELECT name FROM sqlite_master WHERE name = 'summary_days'").empty();
        } catch (const StorageError&) {
        }
        // None of the writing statements is prepared, and their being empty is what makes Pack,
        // the inserts and the deletions throw.
        return;
    }
    // SQLite gives an empty name for a temporary or in-memory database, so this catches one that
    // got past the checks on the path.
    const char* file = sqlite3_db_filename(db_.get(), "main");
    if (file == nullptr || *file == '\0') {
        throw StorageError(named + " would not be kept: name a database file", SQLITE_MISUSE);
    }
    // Asked for read and write, SQLite falls back to reading when the file permits no more, and
    // reports success. Without this test the trouble would first show at a write.
    if (sqlite3_db_readonly(db_.get(), "main") == 1) {
        throw StorageError(named +
                               " cannot be written: it opens read-only (check the permissions "
                               "of the file and its folder)",
                           SQLITE_READONLY);
    }
    // Comes before the switch to WAL, which already writes to the file: a database with an unknown
    // messages table has to stay as it was.
    CheckForeignTable(named);
    try {
        // SQLite reports no error when it cannot change the mode but answers with the mode in
        // force, so the answer is what has to be compared.
        if (QueryText("PRAGMA journal_mode=WAL") != "wal") {
            throw StorageError("WAL mode is not available here", SQLITE_CANTOPEN);
        }
        // In WAL mode NORMAL keeps every committed transaction through a crash of the
        // process; only a power loss can take back the last ones.
        Exec("PRAGMA synchronous=NORMAL");
        // One write transaction proves that this database stores what it is given.
        Exec("BEGIN IMMEDIATE");
        try {
            // Checked again inside the transaction: another server may have made them meanwhile.
            // A database with a messages table of text columns keeps it, one with the compact
            // rows of the first form keeps those; a new one gets this version's.
            const std::string columns = TableColumns();
            // Columns found mean a messages table of text rows. Otherwise CompactOf decides
            // between the first compact form and this one, which is also its answer for an empty
            // database.
            rows_ = columns.empty() ? SqliteRows::CompactOf(db_.get()) : SqliteRows::Text();
            // The prepared INSERT and the SELECT for packing name scaled and unit, so the columns
            // have to exist before these are prepared.
            if (columns == kFirstColumns) Exec(kAddUnits);
            if (rows_.Form() == SqliteRows::Layout::kText) Exec(kTextRowsSchema);
            if (rows_.Form() == SqliteRows::Layout::kCompact) Exec(kCompactRowsSchema);
            if (rows_.IsCompact()) Exec(RowKindsSql().c_str());
            Exec(kSchema);
            Exec(("PRAGMA user_version=" + std::to_string(SchemaVersion(rows_))).c_str());
            Exec("COMMIT");
        } catch (...) {
            // Goes to SQLite directly, since Exec would throw if the rollback failed and hide the
            // error that led here.
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const StorageError& e) {
        throw StorageError(named + " cannot be written: " + e.what(), e.Code());
    }
    // id ?14 is NULL (the next after the largest) but where packing or pruning took the rows
    // with the largest ids: SQLite would give their ids, or those of packed messages, again.
    const std::string table = rows_.Table();
    const std::string time = rows_.Time();
    if (rows_.IsCompact()) {
        compactWriter_ = std::make_unique<CompactRowWriter>(db_.get(), rows_);
    } else {
        // Parameter numbers are the positions InsertText binds; id stands last so that the
        // thirteen values of a row keep their numbers.
        insert_ = Prepare(
            "INSERT INTO messages (received_at, device, peer, channel, kind, label, value, "
            "instant, raw, valid, fault, scaled, unit, id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    }
    const std::string largest = "SELECT IFNULL(MAX(id), 0) FROM " + table;
    largestId_ = Prepare(largest.c_str());
    // The highest id known to be taken, by a row or by a packed message: with rows up to 40 and a
    // chunk whose last_id is 100 it is 100, and the next message gets 101. The leading 0 lets
    // stoll accept an empty answer, and 042 is still read as decimal 42.
    idsUpTo_ = std::max(std::stoll("0" + QueryText(largest.c_str())),
                        std::stoll("0" + QueryText("SELECT IFNULL(MAX(last_id), 0) FROM chunks")));
    // The oldest first through the index on the time, a few at a time: each batch is a short
    // transaction, so the writer of new rows never waits long behind it.
    deleteBefore_ = Prepare(("DELETE FROM " + table + " WHERE id IN (SELECT id FROM " + table +
                             " WHERE " + time + " < ?1 ORDER BY " + time + " LIMIT ?2)")
                                .c_str());
    // Continues after the last examined row by comparing time and id as a pair. Rows Pack looked
    // at but left unpacked are thus not read again, and several rows of the same microsecond are
    // not skipped.
    selectPackable_ = Prepare(
        ("SELECT id, " + time +
         ", device, peer, channel, kind, label, value, instant, raw, valid, fault, scaled, "
         "unit FROM " +
         std::string(rows_.From()) + " WHERE " + time + " < ?1 AND (" + time +
         ", id) > (?2, ?3) AND valid = 1 AND kind IN ('count', 'time', 'reading') ORDER BY " +
         time + ", id LIMIT ?4")
            .c_str());
    // Parameters 10 to 20 mean the same here and in updateChunk_, so WriteChunk binds them once
    // for both.
    insertChunk_ = Prepare(
        "INSERT INTO chunks (id, device, peer, channel, kind, label, unit, cal_scale, cal_offset, "
        "count, last_id, first_us, last_us, min_value, max_value, sum_value, min_scaled, "
        "max_scaled, sum_scaled, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
    // The conditions on count and payload check that the chunk is still as planned. If it has been
    // changed or pruned since, no row matches and WriteChunk returns false instead of overwriting
    // it.
    updateChunk_ = Prepare(
        "UPDATE chunks SET count = ?10, last_id = ?11, first_us = ?12, last_us = ?13, "
        "min_value = ?14, max_value = ?15, sum_value = ?16, min_scaled = ?17, max_scaled = ?18, "
        "sum_scaled = ?19, payload = ?20 WHERE id = ?1 AND count = ?21 AND payload IS NOT NULL");
    loadChunk_ = Prepare("SELECT kind, first_us, payload FROM chunks WHERE id = ?1");
    deletePacked_ = Prepare(("DELETE FROM " + table + " WHERE id = ?1").c_str());
    // The chunks' calibrations are tried first for readings in their unit.
    Statement calibrations = Prepare(
        "SELECT DISTINCT label, unit, cal_scale, cal_offset FROM chunks WHERE unit IS NOT NULL");
    while (sqlite3_step(calibrations.get()) == SQLITE_ROW) {
        ChunkKey key;
        key.unit = ColumnText(calibrations.get(), 1);
        key.scale = sqlite3_column_double(calibrations.get(), 2);
        key.offset = sqlite3_column_double(calibrations.get(), 3);
        packer_.AddCalibration(ColumnText(calibrations.get(), 0).value_or(""), key);
    }
    // CheckFile compares the path with this id before each insert. The ids of the WAL and shared
    // memory files let CopyAndClose tell its own from those of a database that has taken the path.
    file_ = FileId(path);
    wal_ = FileId(path + "-wal");
    shm_ = FileId(path + "-shm");
}

// Writes the open database to target and closes it. This works though the file's name is gone or
// now belongs to another file, since the connection reads through its open descriptor. Afterwards
// db_ is empty and Open has to follow before the next use.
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
    // SQLite does not finish closing a connection while statements on it exist, so the prepared
    // ones and the writer go first.
    for (Statement* statement : {&insert_, &deleteBefore_, &selectPackable_, &insertChunk_,
                                 &updateChunk_, &loadChunk_, &deletePacked_, &largestId_}) {
        statement->reset();
    }
    compactWriter_.reset();
    db_.reset();
    // Left beside another database, this connection's WAL would be read as that one's.
    const std::string path = path_;
    // A side file is removed only when its device and inode are those noted in Open; one that
    // belongs to the file now at the path stays.
    for (const auto& [end, id] : {std::pair{"-wal", wal_}, std::pair{"-shm", shm_}}) {
        if (id && FileId(path + end) == id) std::remove((path + end).c_str());
    }
}

// Has three outcomes for a store opened for writing: the path still leads to our file and nothing
// happens; the file is gone and is written there again; or another file is there, and ours moves
// to a new name beside it. In the last two cases the database is copied, closed and opened again,
// so statements fetched before the call are no longer valid.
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
    // Counted now, while the connection is open; the log lines come after it has been closed. This
    // is the number of messages still kept as rows, without those in chunks.
    const std::string rows = std::to_string(Counts().rows);
    const std::string was = path_;
    if (!present) {
        // Written beside the path first, then linked there: nothing half-made is at the path,
        // and a file someone put there meanwhile is not overwritten.
        const std::string copy = path_ + ".restoring-" + std::to_string(getpid());
        // A copy left by an attempt that failed has to go first, as VACUUM INTO refuses a file
        // that already has content.
        std::remove(copy.c_str());
        CopyAndClose(copy);
        // link fails when the name exists, where rename would silently replace the file.
        if (link(copy.c_str(), path_.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            path_ = copy;  // the rows are there; the next check finds the path replaced
            throw StorageError("cannot put the database back at " + was + ": " + why,
                               SQLITE_CANTOPEN);
        }
        // Takes away just the second name; the database stays at path_ under the link made above.
        std::remove(copy.c_str());
        Open(Mode::kUpdate);
        LogLine("the database file " + was + " was removed while the server ran: its " + rows +
                " messages were written to " + was +
                " again from the open database, and storing goes on there");
        return;
    }
    // Another file is at the path: it is not ours to write. A new file beside it takes ours.
    std::string target;
    // Tries names until one is free: first without a number, then with -2, -3 and so on after the
    // time.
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
    if (SqliteRows::Of(db_.get()).IsCompact() &&
        !QueryText("SELECT 1 FROM sqlite_master WHERE type = 'view' AND name = 'messages'")
             .empty()) {
        return "";
    }
    Statement columns = Prepare("SELECT name, type FROM pragma_table_info('messages')");
    std::string found;
    int rc;
    while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
        if (!found.empty()) found += ", ";
        found += ColumnText(columns.get(), 0).value_or("");
        found += ' ';
        found += ColumnText(columns.get(), 1).value_or("");
    }
    // The loop also ends on an error, and a list cut short by one would look like the table of
    // another program.
    if (rc != SQLITE_DONE) Fail("cannot read the table's columns", rc);
    return found;
}

// Accepts three answers: no messages table, the columns of the first version, or those with units.
// With anything else it throws before a write has been made.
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
    // Takes the code from the connection, so it belongs right after the call that failed. No
    // connection at all means that sqlite3_open_v2 could not even allocate a handle.
    Fail(what, db_ ? sqlite3_errcode(db_.get()) : SQLITE_NOMEM);
}

void SqliteStore::Fail(const std::string& what, int code) {
    // The low byte is the primary result code: 517, SQLITE_BUSY_SNAPSHOT, becomes 5, SQLITE_BUSY.
    // Callers can so compare with the plain constants.
    throw StorageError(what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"),
                       code & 0xff);
}

void SqliteStore::Exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // SQLite allocated the message, so it is copied before sqlite3_free and the throw.
        std::string text = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw StorageError(text, rc & 0xff);
    }
}

// Gives the first column of the first row. No row and a NULL both give an empty string, so a
// caller can test for existence with empty(); an error throws and is not mistaken for absence.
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

// Stores the rows in one transaction, all or none, for both kinds of row the two public methods
// accept. CheckFile comes before the transaction because it may close and reopen the database.
template <typename Row>
void SqliteStore::InsertRows(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    CheckFile();
    if (!insert_ && !compactWriter_) {
        throw StorageError("database opened for reading only", SQLITE_READONLY);
    }
    // IMMEDIATE takes the write lock now, so no other program can insert between reading the
    // largest id and using it.
    Exec("BEGIN IMMEDIATE");
    try {
        sqlite3_stmt* largest = largestId_.get();
        sqlite3_reset(largest);
        if (sqlite3_step(largest) != SQLITE_ROW) Fail("cannot read the largest id");
        // SQLite numbers a new row one above the largest in the table. With idsUpTo_ at 100 and 40
        // as the largest left after packing it would give 41 again; the first row then gets 101
        // explicitly and the following ones count on from there.
        const bool below = sqlite3_column_int64(largest, 0) < idsUpTo_;
        sqlite3_reset(largest);
        if (compactWriter_) {
            InsertCompact(rows, below);
        } else {
            InsertText(rows, below);
        }
        Exec("COMMIT");
        if (compactWriter_) compactWriter_->Committed();
        // Advanced after the commit, so a failed batch does not use up ids; max keeps the mark
        // from going back.
        idsUpTo_ =
            std::max(idsUpTo_, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get())));
    } catch (...) {
        // The statement may have stopped in the middle of a step. It is reset before the rollback
        // so that it is neither pending there nor in the way of the next batch.
        if (insert_) sqlite3_reset(insert_.get());
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        if (compactWriter_) compactWriter_->RolledBack();
        throw;
    }
}

template <typename Row>
void SqliteStore::InsertCompact(const std::vector<Row>& rows, bool below) {
    bool first = true;
    for (const Row& row : rows) {
        // Only the first row can need an explicit id. Once it is stored it is the largest in the
        // table, and SQLite continues from it.
        compactWriter_->Insert(ViewOf(row),
                               first && below ? std::optional(idsUpTo_ + 1) : std::nullopt);
        first = false;
    }
}

template <typename Row>
void SqliteStore::InsertText(const std::vector<Row>& rows, bool below) {
    sqlite3_stmt* s = insert_.get();
    bool first = true;
    for (const Row& row : rows) {
        // Every parameter is bound for every row, NULLs included: no clearing needed.
        sqlite3_reset(s);
        if (first && below) {
            sqlite3_bind_int64(s, 14, idsUpTo_ + 1);
        } else {
            sqlite3_bind_null(s, 14);
        }
        first = false;
        // From here on the texts are bound without a copy, so SQLite reads them out of row during
        // the step; row must not be changed or go away before that.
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
        sqlite3_bind_blob(s, 9, row.raw.data(), static_cast<int>(row.raw.size()), SQLITE_STATIC);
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
}

// Passes the matching messages to visit, from the rows and, where there are chunks, merged with
// those unpacked from them. Each source is a function that fills in the next item and returns
// false at its end. An SQLite error ends it the same way, so rc and chunkRc are examined after the
// reading and visit may have had messages before a failure is thrown.
void SqliteStore::Read(const RowFilter& filter,
                       const std::function<void(const MessageRow&)>& visit) {
    // Only the conditions that are asked for, so the indexes can serve them; every value is bound.
    std::string sql = std::string("SELECT id, ") + rows_.Time() +
                      ", device, peer, channel, kind, label, value, instant, raw, valid, fault, ";
    // The two NULLs hold places 12 and 13, so nextRow can use the same column numbers for either
    // table.
    sql += hasUnits_ ? "scaled, unit" : "NULL, NULL";
    sql += std::string(" FROM ") + rows_.From() + " WHERE 1";
    const std::string time = rows_.Time();
    // One list drives both the SQL text and the binding. The placeholders are unnumbered, so the
    // two loops have to go through it in the same order and skip the same entries.
    const std::pair<const std::optional<std::string>*, std::string> conditions[] = {
        {&filter.device, " AND device = ?"},      {&filter.since, " AND " + time + " >= ?"},
        {&filter.until, " AND " + time + " < ?"}, {&filter.kind, " AND kind = ?"},
        {&filter.label, " AND label = ?"},
    };
    for (const auto& [value, condition] : conditions) {
        if (*value) sql += condition;
    }
    sql += " ORDER BY id";
    Statement query = Prepare(sql.c_str());
    sqlite3_stmt* s = query.get();
    int index = 0;
    for (const auto& [value, condition] : conditions) {
        if (!*value) continue;
        // The address tells which filter it is: times need BindTime, as a compact table compares
        // them as integers.
        if (value == &filter.since || value == &filter.until) {
            rows_.BindTime(s, ++index, **value);
        } else {
            BindText(s, ++index, *value);
        }
    }
    int rc = SQLITE_DONE;
    const auto nextRow = [&](MessageRow& row) {
        if ((rc = sqlite3_step(s)) != SQLITE_ROW) return false;
        row.id = sqlite3_column_int64(s, 0);
        row.receivedAt = ColumnReceivedAt(s, 1);
        row.device = ColumnText(s, 2).value_or("");
        row.peer = ColumnText(s, 3).value_or("");
        // The same row object may be filled again, so optional fields are emptied first; otherwise
        // a NULL would leave the previous message's value in place.
        row.channel.reset();
        if (sqlite3_column_type(s, 4) != SQLITE_NULL) row.channel = sqlite3_column_int(s, 4);
        row.kind = ColumnText(s, 5).value_or("");
        row.label = ColumnText(s, 6);
        row.value.reset();
        if (sqlite3_column_type(s, 7) != SQLITE_NULL) row.value = sqlite3_column_int64(s, 7);
        row.instant = ColumnText(s, 8);
        // SQLite returns a null pointer for an empty blob, which assign must not be given.
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 9));
        row.raw.assign(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 9)));
        row.valid = sqlite3_column_int(s, 10) != 0;
        row.fault = ColumnText(s, 11);
        row.scaled.reset();
        if (sqlite3_column_type(s, 12) != SQLITE_NULL) row.scaled = sqlite3_column_double(s, 12);
        row.unit = ColumnText(s, 13);
        return true;
    };
    // Without chunks the rows are the whole answer, and their one SELECT needs no transaction
    // around it.
    if (!hasChunks_) {
        MessageRow row;
        while (nextRow(row)) visit(row);
        if (rc != SQLITE_DONE) Fail("cannot read messages");
        return;
    }
    // The chunks that may hold rows of the filter, in the order of their first message.
    std::string chunkSql =
        std::string("SELECT ") + kChunkColumns + " FROM chunks WHERE payload IS NOT NULL";
    const ChunkSpan span = SpanOf(filter);
    // The placeholders are numbered, so a condition that is left out does not move the others and
    // each value is bound at its fixed place.
    if (filter.device) chunkSql += " AND device = ?1";
    if (filter.kind) chunkSql += " AND kind = ?2";
    if (filter.label) chunkSql += " AND label = ?3";
    if (span.fromMinute) chunkSql += " AND first_us >= ?4";
    if (span.until) chunkSql += " AND first_us < ?5";
    chunkSql += " ORDER BY id";
    Statement chunks = Prepare(chunkSql.c_str());
    sqlite3_stmt* c = chunks.get();
    if (filter.device) BindText(c, 1, filter.device);
    if (filter.kind) BindText(c, 2, filter.kind);
    if (filter.label) BindText(c, 3, filter.label);
    if (span.fromMinute) sqlite3_bind_int64(c, 4, *span.fromMinute);
    if (span.until) sqlite3_bind_int64(c, 5, *span.until);
    int chunkRc = SQLITE_DONE;
    const auto nextChunk = [&](StoredChunk& chunk) {
        if ((chunkRc = sqlite3_step(c)) != SQLITE_ROW) return false;
        chunk.firstId = sqlite3_column_int64(c, 0);
        chunk.key = ColumnChunkKey(c, 1);
        chunk.firstMicros = sqlite3_column_int64(c, 9);
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(c, 10));
        chunk.payload.assign(blob ? blob : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(c, 10)));
        return true;
    };
    // Both statements in one read transaction: a row packed meanwhile is seen once.
    Exec("BEGIN");
    // Ends the read transaction on every way out, including an exception from visit. Otherwise the
    // connection would stay in it, and the next BEGIN would fail.
    struct Ender {
        sqlite3* db;
        ~Ender() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } ender{db_.get()};
    try {
        MergeChunks(false, filter, span, nextRow, nextChunk, visit);
    } catch (const std::runtime_error& e) {
        // A StorageError already has its own code and passes unchanged; another runtime_error,
        // such as one from unpacking a chunk, is reported as a corrupt database.
        if (dynamic_cast<const StorageError*>(&e)) throw;
        throw StorageError(std::string("cannot read messages: ") + e.what(), SQLITE_CORRUPT);
    }
    if (rc != SQLITE_DONE) Fail("cannot read messages");
    if (chunkRc != SQLITE_DONE) Fail("cannot read chunks");
}

// Deletes up to limit of the oldest messages, taking rows first and turning to the chunks once the
// rows leave some of the budget. With a limit of 1000 and 300 rows deleted, DeleteChunkDetail gets
// 700. The result counts messages from both.
std::size_t SqliteStore::DeleteBefore(const std::string& before, std::size_t limit) {
    if (!deleteBefore_) throw StorageError("database opened for reading only", SQLITE_READONLY);
    sqlite3_stmt* s = deleteBefore_.get();
    sqlite3_reset(s);
    rows_.BindTime(s, 1, before);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) Fail("cannot delete old messages", rc);
    const auto deleted = static_cast<std::size_t>(sqlite3_changes(db_.get()));
    if (deleted >= limit || !hasChunks_) return deleted;
    return deleted + DeleteChunkDetail(before, limit - deleted);
}

// Removes the messages before the time from packed chunks and returns their number. A chunk that
// lies wholly before it loses its payload and keeps its summary; one that reaches across is
// replaced by a chunk of the later messages. Chunks are handled sixteen at a time and the budget
// is looked at between these groups, so the result can be above limit.
std::size_t SqliteStore::DeleteChunkDetail(const std::string& before, std::size_t limit) {
    const auto beforeMicros = ParseUtcMicros(before);
    if (!beforeMicros) return 0;
    std::size_t deleted = 0;
    Exec("BEGIN IMMEDIATE");
    try {
        Statement select = Prepare(
            "SELECT id, device, peer, channel, kind, label, unit, cal_scale, cal_offset, first_us, "
            "last_us, count, payload FROM chunks WHERE payload IS NOT NULL AND first_us < ?1 "
            "ORDER BY first_us LIMIT 16");
        Statement drop = Prepare("UPDATE chunks SET payload = NULL WHERE id = ?1");
        Statement remove = Prepare("DELETE FROM chunks WHERE id = ?1");
        bool more = true;
        // Each round selects from the start again. It comes to an end because a handled chunk no
        // longer matches: its payload is NULL, or it was replaced by one whose messages are at or
        // after the time.
        while (more && deleted < limit) {
            sqlite3_stmt* s = select.get();
            sqlite3_reset(s);
            sqlite3_bind_int64(s, 1, *beforeMicros);
            struct Found {
                StoredChunk chunk;
                std::int64_t lastMicros;
                std::int64_t count;
            };
            // The group is collected and the SELECT reset before changes are made, so no cursor is
            // moving over the rows being updated.
            std::vector<Found> found;
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                Found f;
                f.chunk.firstId = sqlite3_column_int64(s, 0);
                f.chunk.key = ColumnChunkKey(s, 1);
                f.chunk.firstMicros = sqlite3_column_int64(s, 9);
                f.lastMicros = sqlite3_column_int64(s, 10);
                f.count = sqlite3_column_int64(s, 11);
                const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 12));
                f.chunk.payload.assign(blob ? blob : "",
                                       static_cast<std::size_t>(sqlite3_column_bytes(s, 12)));
                found.push_back(std::move(f));
            }
            sqlite3_reset(s);
            if (rc != SQLITE_DONE) Fail("cannot read chunks", rc);
            more = !found.empty();
            for (const Found& f : found) {
                const auto step = [this](sqlite3_stmt* statement, std::int64_t id) {
                    sqlite3_reset(statement);
                    sqlite3_bind_int64(statement, 1, id);
                    const int src = sqlite3_step(statement);
                    sqlite3_reset(statement);
                    if (src != SQLITE_DONE) Fail("cannot delete old messages", src);
                };
                // Compared as text, as the text rows are, so a message meets the same limit
                // whether it is packed or not.
                if (FormatUtcMicros(f.lastMicros) < before) {
                    step(drop.get(), f.chunk.firstId);
                    deleted += static_cast<std::size_t>(f.count);
                    continue;
                }
                // Across the time: the later messages stay, as a chunk of their own.
                std::vector<Sample> samples = DecodeSamples(f.chunk.key.kind, f.chunk.payload,
                                                            f.chunk.firstId, f.chunk.firstMicros);
                std::vector<Sample> kept;
                for (const Sample& sample : samples) {
                    if (!(FormatUtcMicros(sample.micros) < before)) kept.push_back(sample);
                }
                // Counts what goes: of 60 samples with 40 at or after the time, 20 are added.
                deleted += samples.size() - kept.size();
                // The old chunk goes first. The new one takes the firstId of its own samples as
                // its id, and the two must not meet under the primary key.
                step(remove.get(), f.chunk.firstId);
                if (!kept.empty()) WriteChunk(ChunkWrite{std::nullopt, f.chunk.key, kept});
            }
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        packer_.Forget();
        throw;
    }
    // Forgotten after a success too: chunks the packer may still remember have lost their payload
    // or been replaced, and the next Pack has to load them anew.
    packer_.Forget();
    return deleted;
}

// Deletes chunks that end before the time and then, with what is left of limit, whole summary
// days. The chunk condition does not look at payload, so one that still has its detail goes as
// well. A time that cannot be parsed deletes nothing.
std::size_t SqliteStore::DeleteSummariesBefore(const std::string& before, std::size_t limit) {
    if (!deleteBefore_) throw StorageError("database opened for reading only", SQLITE_READONLY);
    const auto beforeMicros = ParseUtcMicros(before);
    if (!beforeMicros) return 0;
    Exec("BEGIN IMMEDIATE");
    try {
        // A chunk with last_us below the time has first_us below it too; naming first_us as well
        // lets the index chunks_by_time limit the search.
        Statement remove = Prepare(
            "DELETE FROM chunks WHERE id IN (SELECT id FROM chunks WHERE first_us < ?1 AND "
            "last_us < ?1 ORDER BY first_us LIMIT ?2)");
        sqlite3_bind_int64(remove.get(), 1, *beforeMicros);
        sqlite3_bind_int64(remove.get(), 2, static_cast<sqlite3_int64>(limit));
        const int rc = sqlite3_step(remove.get());
        if (rc != SQLITE_DONE) Fail("cannot delete old summaries", rc);
        // Has to be read before DeleteSummaryDays runs its own statement, as sqlite3_changes tells
        // of the latest one.
        std::size_t deleted = static_cast<std::size_t>(sqlite3_changes(db_.get()));
        if (deleted < limit) {
            deleted += DeleteSummaryDays(*beforeMicros, static_cast<std::int64_t>(limit - deleted));
        }
        Exec("COMMIT");
        return deleted;
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Writes the samples as a chunk, inserting when chunkId is empty and updating otherwise. An update
// replaces the summary and the payload, so samples must hold the whole chunk and not just the
// additions. False means that the stored chunk was no longer the one planned with; an insert
// returns true or throws.
bool SqliteStore::WriteChunk(const ChunkWrite& write) {
    sqlite3_stmt* w = write.chunkId ? updateChunk_.get() : insertChunk_.get();
    const ChunkSummary sum = SummarizeChunk(write.key, write.samples);
    const std::string payload = EncodeSamples(write.key, write.samples);
    sqlite3_reset(w);
    // Bindings outlive a reset. Unit, calibration and the scaled values are left unbound where the
    // chunk has none, and without this they would keep those of the chunk written before.
    sqlite3_clear_bindings(w);
    // The update finds its row by this id as well, so extending a chunk has to leave its first
    // message in place; chunkId merely chooses the statement.
    sqlite3_bind_int64(w, 1, sum.firstId);
    if (!write.chunkId) {
        BindText(w, 2, write.key.device);
        BindText(w, 3, write.key.peer);
        sqlite3_bind_int(w, 4, write.key.channel);
        BindText(w, 5, write.key.kind);
        BindText(w, 6, write.key.label);
        BindText(w, 7, write.key.unit);
        if (write.key.unit) {
            sqlite3_bind_double(w, 8, write.key.scale);
            sqlite3_bind_double(w, 9, write.key.offset);
        }
    }
    sqlite3_bind_int64(w, 10, sum.count);
    sqlite3_bind_int64(w, 11, sum.lastId);
    sqlite3_bind_int64(w, 12, sum.firstMicros);
    sqlite3_bind_int64(w, 13, sum.lastMicros);
    sqlite3_bind_int64(w, 14, sum.minValue);
    sqlite3_bind_int64(w, 15, sum.maxValue);
    sqlite3_bind_int64(w, 16, sum.sumValue);
    if (sum.minScaled) {
        sqlite3_bind_double(w, 17, *sum.minScaled);
        sqlite3_bind_double(w, 18, *sum.maxScaled);
        sqlite3_bind_double(w, 19, *sum.sumScaled);
    }
    sqlite3_bind_blob(w, 20, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    // Parameter 21 exists in the update alone: the number of messages the chunk had when the plan
    // was made.
    if (write.chunkId) sqlite3_bind_int64(w, 21, static_cast<sqlite3_int64>(write.storedCount));
    const int wrc = sqlite3_step(w);
    sqlite3_reset(w);
    if (wrc != SQLITE_DONE) Fail("cannot store a chunk", wrc);
    return !write.chunkId || sqlite3_changes(db_.get()) == 1;
}

// Moves up to limit valid rows received before the time into chunks. In one transaction it reads
// the rows, lets packer_ plan, writes the chunks and removes the packed rows, so a message is not
// lost or doubled if a step fails. The result tells how many rows were looked at and how many of
// these were packed.
MessageStore::PackResult SqliteStore::Pack(const std::string& before, std::size_t limit) {
    if (!selectPackable_) throw StorageError("database opened for reading only", SQLITE_READONLY);
    Exec("BEGIN IMMEDIATE");
    PackResult result;
    try {
        std::vector<MessageRow> rows;
        sqlite3_stmt* s = selectPackable_.get();
        sqlite3_reset(s);
        rows_.BindTime(s, 1, before);
        // The position of the last examined row, as a time and an id, from which this round goes
        // on.
        rows_.BindTime(s, 2, packedUpTo_);
        sqlite3_bind_int64(s, 3, packedUpToId_);
        sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(limit));
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            MessageRow row;
            row.id = sqlite3_column_int64(s, 0);
            row.receivedAt = ColumnReceivedAt(s, 1);
            row.device = ColumnText(s, 2).value_or("");
            row.peer = ColumnText(s, 3).value_or("");
            if (sqlite3_column_type(s, 4) != SQLITE_NULL) row.channel = sqlite3_column_int(s, 4);
            row.kind = ColumnText(s, 5).value_or("");
            row.label = ColumnText(s, 6);
            if (sqlite3_column_type(s, 7) != SQLITE_NULL) row.value = sqlite3_column_int64(s, 7);
            row.instant = ColumnText(s, 8);
            const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 9));
            row.raw.assign(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 9)));
            row.valid = sqlite3_column_int(s, 10) != 0;
            row.fault = ColumnText(s, 11);
            if (sqlite3_column_type(s, 12) != SQLITE_NULL)
                row.scaled = sqlite3_column_double(s, 12);
            row.unit = ColumnText(s, 13);
            rows.push_back(std::move(row));
        }
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) Fail("cannot read messages to pack", rc);
        // The function loads the samples of a stored chunk when the plan wants to add to it. It
        // returns none when the chunk is gone or has lost its payload.
        const PackPlan plan = packer_.Plan(rows, [this](std::int64_t id) {
            sqlite3_stmt* l = loadChunk_.get();
            sqlite3_reset(l);
            sqlite3_bind_int64(l, 1, id);
            std::vector<Sample> samples;
            if (sqlite3_step(l) == SQLITE_ROW && sqlite3_column_type(l, 2) != SQLITE_NULL) {
                const auto* blob = static_cast<const char*>(sqlite3_column_blob(l, 2));
                samples =
                    DecodeSamples(ColumnText(l, 0).value_or(""),
                                  std::string(blob ? blob : "",
                                              static_cast<std::size_t>(sqlite3_column_bytes(l, 2))),
                                  id, sqlite3_column_int64(l, 1));
            }
            sqlite3_reset(l);
            return samples;
        });
        for (const ChunkWrite& write : plan.writes) {
            // Giving up means undoing the whole round, with the chunks already written. The pack
            // position has not moved, so the same rows are selected again next time.
            if (!WriteChunk(write)) {
                // Pruned meanwhile by another program: the next round plans afresh.
                sqlite3_reset(selectPackable_.get());
                sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                packer_.Forget();
                return result;
            }
        }
        // The rows go after their chunks are written, and just those the plan names: examined rows
        // that it left out stay as rows.
        for (const std::int64_t id : plan.packedIds) {
            sqlite3_stmt* d = deletePacked_.get();
            sqlite3_reset(d);
            sqlite3_bind_int64(d, 1, id);
            const int drc = sqlite3_step(d);
            sqlite3_reset(d);
            if (drc != SQLITE_DONE) Fail("cannot remove a packed row", drc);
        }
        Exec("COMMIT");
        // Told after the COMMIT, so that packer_ does not rely on chunks a rollback has taken
        // back; the failing paths call Forget instead.
        packer_.Committed(plan);
        result.examined = rows.size();
        result.packed = plan.packedIds.size();
        if (!rows.empty()) {
            // The rows are in order of time and id, so the last one is the farthest. The position
            // passes rows that were not packed too, which keeps them from being examined in each
            // round.
            packedUpTo_ = rows.back().receivedAt;
            packedUpToId_ = rows.back().id;
        }
    } catch (...) {
        // Reset in case the SELECT was stopped half way; an unfinished statement would still be
        // open during the rollback.
        sqlite3_reset(selectPackable_.get());
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        packer_.Forget();
        throw;
    }
    return result;
}

// Builds one SELECT of six columns, read below by position: rows, rows waiting to be packed,
// packed messages, their chunks, summarized messages and their summaries. IFNULL is needed because
// SUM over no rows is NULL.
MessageStore::StoredCounts SqliteStore::Counts() {
    StoredCounts counts;
    // Compact tables store a kind as its id, so the names become numbers here: count is 1, time 2
    // and reading 3.
    const auto id = [](const char* kind) { return std::to_string(RowKindId(kind)); };
    std::string sql =
        rows_.IsCompact()
            ? "SELECT COUNT(*), IFNULL(SUM(valid = 1 AND kind IN (" + id("count") + ", " +
                  id("time") + ", " + id("reading") + ")), 0)"
            : "SELECT COUNT(*), IFNULL(SUM(valid = 1 AND kind IN ('count', 'time', 'reading')), 0)";
    if (!hasChunks_) {
        // Zeros keep the number of columns at six, so the reading below is the same for a database
        // without chunks.
        sql += ", 0, 0, 0, 0";
    } else {
        const bool days = hasDays_;
        sql +=
            ", (SELECT IFNULL(SUM(count), 0) FROM chunks WHERE payload IS NOT NULL), "
            "(SELECT COUNT(*) FROM chunks WHERE payload IS NOT NULL), "
            "(SELECT IFNULL(SUM(count), 0) FROM chunks WHERE payload IS NULL) + ";
        // A database opened for reading can have chunks and no summary_days; naming the missing
        // table would make the whole statement fail.
        sql += days ? "(SELECT IFNULL(SUM(count), 0) FROM summary_days)" : "0";
        sql += ", (SELECT COUNT(*) FROM chunks WHERE payload IS NULL) + ";
        // A day counts as the minutes it holds, because a chunk without detail, added to it here,
        // is also one minute.
        sql += days ? "(SELECT IFNULL(SUM(minutes), 0) FROM summary_days)" : "0";
    }
    sql += std::string(" FROM ") + rows_.Counted();
    // One statement: a row packed meanwhile is counted once.
    Statement query = Prepare(sql.c_str());
    sqlite3_stmt* s = query.get();
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) Fail("cannot count the messages", rc);
    counts.rows = sqlite3_column_int64(s, 0);
    counts.waiting = sqlite3_column_int64(s, 1);
    counts.packed = sqlite3_column_int64(s, 2);
    counts.chunks = sqlite3_column_int64(s, 3);
    counts.summarized = sqlite3_column_int64(s, 4);
    counts.summaries = sqlite3_column_int64(s, 5);
    return counts;
}

}  // namespace quorvel::server
