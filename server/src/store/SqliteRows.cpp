/*
 * Tells which of three table layouts a database holds its message rows in and translates times
 * between their text and integer microseconds. Of and CompactOf look at the tables present and
 * yield a small value object; its methods then supply the table names, time column and bindings
 * from which callers build their SQL. Text layouts compare times as strings and compact ones as
 * integers, so BindTime and FirstMicrosFrom have to give both the same order.
 */
#include "store/SqliteRows.h"

#include <limits>

#include "common/Log.h"
#include "common/TimeBound.h"
#include "store/MessageStore.h"

namespace quorvel::server {

// The position is the id stored in databases, so a name may not change its place. RowKindsSql
// leaves ids that exist untouched, and a reordered list would make RowKindId disagree with them.
const char* const kRowKinds[8] = {"greeting",         "count",     "time",         "reading",
                                  "unknown-greeting", "over-long", "unterminated", "cut-by-stop"};

// SqliteStore runs this at each opening for writing of a database in the kCompact layout, hence IF
// NOT EXISTS throughout. The view needs the inner joins to match: a row whose stream, connection
// or kind is missing would vanish from it, while a stream without a label is kept by the LEFT
// JOIN.
const char* const kCompactRowsSchema = R"sql(
-- Each connection once: the streams name it by id.
CREATE TABLE IF NOT EXISTS connections (
    id      INTEGER PRIMARY KEY,
    device  TEXT    NOT NULL,
    peer    TEXT    NOT NULL,
    channel INTEGER
);
CREATE INDEX IF NOT EXISTS connections_by_name ON connections (device, peer, channel);
CREATE TABLE IF NOT EXISTS kinds (
    id   INTEGER PRIMARY KEY,
    name TEXT    NOT NULL UNIQUE
);
-- A label with the unit of its calibration, if any.
CREATE TABLE IF NOT EXISTS labels (
    id    INTEGER PRIMARY KEY,
    label TEXT    NOT NULL,
    unit  TEXT
);
CREATE INDEX IF NOT EXISTS labels_by_name ON labels (label, unit);
-- What the rows of one stream share: their connection, kind, label and validity, and how they
-- keep scaled and instant. scaled_divisor is a power of ten where a row keeps its scaled value
-- times it, as an integer (21.935563 as 21935563): the view divides it back, exactly. NULL
-- where the rows keep scaled as it is. instant_from_value is 1 where a row's instant, if NULL,
-- is the UTC time of its value (the time messages the client sends); NULL where the rows keep
-- instant as it is.
CREATE TABLE IF NOT EXISTS streams (
    id                 INTEGER PRIMARY KEY,
    connection         INTEGER NOT NULL,
    kind               INTEGER NOT NULL,
    label              INTEGER,
    valid              INTEGER NOT NULL,
    scaled_divisor     REAL,
    instant_from_value INTEGER
);
-- A connection has a few.
CREATE INDEX IF NOT EXISTS streams_by_connection ON streams (connection);
-- The messages that are rows. at_us is the receive time in microseconds since 1970 UTC; raw is
-- NULL where it is the label (if any) followed by the value, as for every valid count and
-- reading the client sends.
CREATE TABLE IF NOT EXISTS message_rows (
    id      INTEGER PRIMARY KEY,
    at_us   INTEGER NOT NULL,
    stream  INTEGER NOT NULL,
    value   INTEGER,
    scaled  REAL,
    instant TEXT,
    raw     BLOB,
    fault   TEXT
);
CREATE INDEX IF NOT EXISTS message_rows_by_time ON message_rows (at_us);
-- The rows with the columns of the messages table of earlier versions, and at_us.
CREATE VIEW IF NOT EXISTS message_rows_text AS SELECT
    r.id AS id,
    strftime('%Y-%m-%dT%H:%M:%S', r.at_us / 1000000, 'unixepoch') ||
        printf('.%06dZ', r.at_us % 1000000) AS received_at,
    c.device AS device, c.peer AS peer, c.channel AS channel, k.name AS kind, l.label AS label,
    r.value AS value,
    IFNULL(r.instant, CASE WHEN s.instant_from_value = 1
                      THEN strftime('%Y-%m-%dT%H:%M:%SZ', r.value, 'unixepoch') END) AS instant,
    IFNULL(r.raw, CAST(IFNULL(l.label, '') || r.value AS BLOB)) AS raw,
    s.valid AS valid, r.fault AS fault, r.scaled / IFNULL(s.scaled_divisor, 1.0) AS scaled,
    l.unit AS unit, r.at_us AS at_us
  FROM message_rows AS r
  JOIN streams AS s ON s.id = r.stream
  JOIN connections AS c ON c.id = s.connection
  JOIN kinds AS k ON k.id = s.kind
  LEFT JOIN labels AS l ON l.id = s.label;
-- For SQL written against the messages table.
CREATE VIEW IF NOT EXISTS messages AS SELECT
    id, received_at, device, peer, channel, kind, label, value, instant, raw, valid, fault,
    scaled, unit
  FROM message_rows_text;
)sql";

// OR IGNORE makes it repeatable: names already in the table stay as they are. The names go into
// the SQL unescaped, which works as long as none contains a quote.
std::string RowKindsSql() {
    std::string sql = "INSERT OR IGNORE INTO kinds (id, name) VALUES ";
    for (int id = 0; id < 8; ++id) {
        sql += (id == 0 ? "(" : ", (") + std::to_string(id) + ", '" + kRowKinds[id] + "')";
    }
    return sql;
}

int RowKindId(std::string_view kind) {
    for (int id = 0; id < 8; ++id) {
        if (kind == kRowKinds[id]) return id;
    }
    return -1;
}

namespace {

// Whether db has the table, and whether that table has the column.
bool Has(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    bool found = false;
    // A statement that cannot be prepared counts as not found, so a file that is no database gives
    // false here and its error appears at a later query. sqlite3_finalize accepts the null
    // statement this leaves.
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
        found = sqlite3_step(s) == SQLITE_ROW;
    }
    sqlite3_finalize(s);
    return found;
}

}  // namespace

SqliteRows SqliteRows::Of(sqlite3* db) {
    if (!Has(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message_rows'")) {
        return Text();
    }
    return CompactOf(db);
}

// Answers kCompact also for a database that has no message_rows table yet, which is how
// SqliteStore picks the layout of a new one. Of checks for the table first and so does not depend
// on this.
SqliteRows SqliteRows::CompactOf(sqlite3* db) {
    // The first compact rows named connection, kind and label in every row.
    if (Has(db, "SELECT 1 FROM pragma_table_info('message_rows') WHERE name = 'connection'")) {
        return SqliteRows(Layout::kCompactPerRow);
    }
    return Compact();
}

const char* SqliteRows::Counted() const {
    switch (layout_) {
        case Layout::kText:
            return "messages";
        case Layout::kCompactPerRow:
            return "message_rows";
        case Layout::kCompact:
            break;
    }
    // In kCompact the kind and valid columns are in streams, so counting by them needs the join;
    // the per-row layout has them in message_rows itself.
    return "message_rows JOIN streams ON streams.id = message_rows.stream";
}

std::string ColumnReceivedAt(sqlite3_stmt* s, int index) {
    // Formatted here rather than by the view: its strftime and printf for every row of an
    // export took half as long again as the rest of the export.
    if (sqlite3_column_type(s, index) == SQLITE_INTEGER)
        return UtcText(sqlite3_column_int64(s, index));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
}

// The expression is pasted in twice, in parentheses so that its operators cannot mix with the
// division. 1709644029123456 splits into 1709644029 seconds, 2024-03-05T13:07:09, and 123456,
// giving .123456Z.
std::string SqlUtcText(const std::string& micros) {
    // NULL for NULL, as MAX() of no rows gives it.
    return "strftime('%Y-%m-%dT%H:%M:%S', (" + micros +
           ") / 1000000, 'unixepoch') || "
           "printf('.%06dZ', (" +
           micros + ") % 1000000)";
}

std::string SqliteRows::TimeText(const std::string& expression) const {
    return IsCompact() ? SqlUtcText(expression) : expression;
}

// Text layouts get the bound unchanged and compare strings. Compact ones get the first microsecond
// that is not below the text, so both < and >= select the rows the string comparison would. An
// empty text, which sorts before every string, becomes the least integer.
void SqliteRows::BindTime(sqlite3_stmt* s, int index, const std::string& text) const {
    if (!IsCompact()) {
        sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return;
    }
    if (text.empty()) {
        sqlite3_bind_int64(s, index, std::numeric_limits<sqlite3_int64>::min());
        return;
    }
    sqlite3_bind_int64(s, index, FirstMicrosFrom(text));
}

std::int64_t FirstMicrosFrom(const std::string& text) {
    // The least text of received_at's form that begins with text: the first time whose
    // text compares as not less than it.
    constexpr std::string_view kLeast = "0000-01-01T00:00:00.000000Z";
    // A beginning is filled up from the least time: 2024-03-05T13 has 13 characters and receives
    // :00:00.000000Z.
    std::string least = text;
    if (least.size() < kLeast.size()) least += kLeast.substr(least.size());
    const auto micros = ParseUtcMicros(least);
    // Formatting the result again has to give the same text. A time written in another way could
    // parse and yet sort differently as a string, so it is refused.
    if (!micros || FormatUtcMicros(*micros) != least) {
        throw StorageError("\"" + text + "\" is not a time in the form 2024-03-05T13:07:09.123456Z",
                           SQLITE_MISMATCH);
    }
    return *micros;
}

}  // namespace quorvel::server
