/*
 * Keeps the messages in PostgreSQL through libpq: new rows go in by COPY, old ones are packed into
 * chunks, and a read merges both back into one stream. One long-lived connection carries the
 * statements and is made anew when it is found broken; a read with chunks opens a second one on
 * the same snapshot. Failures on the main connection go through Fail, which throws a StorageError
 * and drops a dead connection, so that the next call reconnects. Between calls the store remembers
 * a batch whose outcome is unknown, what the packer knows of its chunks, and how far packing has
 * got.
 */
#include "store/PgStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>

#include "common/Log.h"
#include "common/TimeBound.h"
#include "store/ChunkMerge.h"
#include "store/PgColumns.h"

namespace quorvel::server {

namespace {

// Nothing here depends on one sequence ordering the rows of several servers: each row carries
// its receive time, and id only orders the rows of one session. No unique constraint and no
// foreign key, so the table can be distributed by device (Citus) or partitioned by received_at
// (TimescaleDB, declarative partitions) as it is.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
    id          bigint GENERATED ALWAYS AS IDENTITY,
    received_at timestamptz NOT NULL,
    device      text        NOT NULL,
    peer        text        NOT NULL,
    channel     smallint,
    kind        text        NOT NULL,
    label       text,
    value       bigint,
    instant     timestamptz,
    raw         bytea       NOT NULL,
    valid       boolean     NOT NULL,
    fault       text,
    scaled      double precision,
    unit        text
);
CREATE INDEX IF NOT EXISTS messages_by_time ON messages (received_at);
CREATE TABLE IF NOT EXISTS chunks (
    first_id    bigint           NOT NULL,
    device      text             NOT NULL,
    peer        text             NOT NULL,
    channel     smallint         NOT NULL,
    kind        text             NOT NULL,
    label       text,
    unit        text,
    cal_scale   double precision,
    cal_offset  double precision,
    count       integer          NOT NULL,
    last_id     bigint           NOT NULL,
    first_us    bigint           NOT NULL,
    last_us     bigint           NOT NULL,
    min_value   bigint           NOT NULL,
    max_value   bigint           NOT NULL,
    sum_value   bigint           NOT NULL,
    min_scaled  double precision,
    max_scaled  double precision,
    sum_scaled  double precision,
    payload     bytea
);
CREATE INDEX IF NOT EXISTS chunks_by_time ON chunks (first_us, first_id);
-- The web view's series: one device's readings of one label over a range.
CREATE INDEX IF NOT EXISTS chunks_by_label ON chunks (device, label, first_us)
    WHERE kind = 'reading';
-- And its clock's offset: the time messages of one device.
CREATE INDEX IF NOT EXISTS chunks_by_clock ON chunks (device, first_us) WHERE kind = 'time';
-- A chunk is found by the id of its first message when it grows, loses its detail or is split.
CREATE UNIQUE INDEX IF NOT EXISTS chunks_by_id ON chunks (first_id);
-- Found by prune to be folded into summary_days, a series at a time: few, as folding removes
-- them.
CREATE INDEX IF NOT EXISTS chunks_without_detail ON chunks (device, kind, label, first_us)
    WHERE payload IS NULL;
-- The summaries of chunks whose detail is gone: one row a day per device, label and
-- calibration, with the day's totals and its minutes packed in payload.
CREATE TABLE IF NOT EXISTS summary_days (
    id          bigint           GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    device      text             NOT NULL,
    channel     smallint         NOT NULL,
    kind        text             NOT NULL,
    label       text,
    unit        text,
    cal_scale   double precision,
    cal_offset  double precision,
    day_us      bigint           NOT NULL,
    first_us    bigint           NOT NULL,
    last_us     bigint           NOT NULL,
    count       bigint           NOT NULL,
    min_value   bigint           NOT NULL,
    max_value   bigint           NOT NULL,
    sum_value   bigint           NOT NULL,
    min_scaled  double precision,
    max_scaled  double precision,
    sum_scaled  double precision,
    minutes     integer          NOT NULL,
    payload     bytea            NOT NULL
);
CREATE INDEX IF NOT EXISTS summary_days_by_label ON summary_days (device, kind, label, day_us);
CREATE INDEX IF NOT EXISTS summary_days_by_time ON summary_days (last_us);
CREATE OR REPLACE VIEW summaries AS SELECT
    device, channel, kind, label, unit,
    to_timestamp(first_us / 60000000 * 60) AS minute,
    first_us, last_us, count,
    min_value, max_value, sum_value::double precision / count AS mean_value,
    min_scaled, max_scaled, sum_scaled / count AS mean_scaled,
    payload IS NOT NULL AS detail, 60 AS span_seconds
  FROM chunks
  UNION ALL SELECT
    device, channel, kind, label, unit,
    to_timestamp(day_us / 1000000),
    first_us, last_us, count::integer,
    min_value, max_value, sum_value::double precision / count,
    min_scaled, max_scaled, sum_scaled / count,
    false, 86400
  FROM summary_days;
)sql";

// Takes chunks that still have their payload, as one without it cannot give its messages back.
// Only first_us is compared, so $4 has to be the start of a minute and not the exact bound; the
// exact bounds go to MergeChunks in its span. The order by time and first id lets the chunks be
// merged with the rows while both are still arriving.
constexpr const char* kChunkSelect =
    "SELECT first_id, device, peer, channel, kind, label, unit, cal_scale, cal_offset, first_us, "
    "payload FROM chunks WHERE payload IS NOT NULL AND ($1::text IS NULL OR device = $1) "
    "AND ($2::text IS NULL OR kind = $2) AND ($3::text IS NULL OR label = $3) "
    "AND ($4::bigint IS NULL OR first_us >= $4::bigint) "
    "AND ($5::bigint IS NULL OR first_us < $5::bigint) ORDER BY first_us, first_id";

// Gives the same 14 columns in the same places as SelectSql. $2 and $3 are the time and id of the
// last row the previous round looked at. Comparing them as a pair continues inside a run of equal
// times: after a stop at (10:00:00, 5) the next round begins with (10:00:00, 6). Without them,
// rows that do not pack would be examined again in each round.
constexpr const char* kPackable =
    "SELECT id, to_char(received_at AT TIME ZONE 'UTC', "
    "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"BC'), device, peer, channel, kind, label, value, "
    "to_char(instant AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"BC'), raw, valid, fault, "
    "scaled, unit FROM messages WHERE received_at < $1::timestamptz AND (received_at, id) > "
    "($2::timestamptz, $3::bigint) AND valid AND kind IN ('count', 'time', 'reading') "
    "ORDER BY received_at, id LIMIT $4::bigint";

// The columns of kSchema's table as format_type names them: those of the first version, then
// the readings in units, added to such a table when it is opened for writing.
constexpr const char* kFirstColumns =
    "id bigint, received_at timestamp with time zone, device text, peer text, channel smallint, "
    "kind text, label text, value bigint, instant timestamp with time zone, raw bytea, "
    "valid boolean, fault text";
// Compared as text with what kTableColumns returns, so names, types and order must all agree with
// kSchema's messages table. A column added to the schema but not here would make the server refuse
// its own table as another program's.
const std::string kColumns = std::string(kFirstColumns) + ", scaled double precision, unit text";
// ADD COLUMN puts the new columns at the end, so a table with kFirstColumns then reads exactly as
// kColumns. Rows already stored get NULL in both.
constexpr const char* kAddUnits =
    "ALTER TABLE messages ADD COLUMN IF NOT EXISTS scaled double precision, "
    "ADD COLUMN IF NOT EXISTS unit text";

// The kind of relation called messages and its columns as "name type, ..."; no row when there
// is none.
constexpr const char* kTableColumns =
    "SELECT c.relkind, (SELECT string_agg(a.attname || ' ' || "
    "format_type(a.atttypid, a.atttypmod), ', ' ORDER BY a.attnum) FROM pg_attribute a "
    "WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) "
    "FROM pg_class c WHERE c.oid = to_regclass('messages')";

// Servers starting at once create the table one after the other.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7286110434)";

// The column order is the field order of CopyTextRow, and the two must change together. id is left
// out: the identity column numbers the rows itself, in the order they arrive within one COPY.
constexpr const char* kCopy =
    "COPY messages (received_at, device, peer, channel, kind, label, value, instant, raw, valid, "
    "fault, scaled, unit) FROM STDIN";

// A table of an earlier version, opened for reading, gives NULL for the columns it lacks.
std::string SelectSql(bool hasUnits) {
    // Both forms give 14 columns in the places ParseRow reads. A filter that is not set arrives as
    // NULL and switches its condition off, so one statement serves each combination. US writes all
    // six digits a timestamptz holds, so a time read here and sent back compares equal. BC prints
    // AD or BC, two letters either way, which FromPgTime cuts off again.
    return std::string(
               "SELECT id, to_char(received_at AT TIME ZONE 'UTC', "
               "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"BC'), device, peer, channel, kind, label, value, "
               "to_char(instant AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"BC'), raw, "
               "valid, fault, ") +
           (hasUnits ? "scaled, unit" : "NULL::double precision, NULL::text") +
           " FROM messages WHERE ($1::text IS NULL OR device = $1) "
           "AND ($2::timestamptz IS NULL OR received_at >= $2::timestamptz) "
           "AND ($3::timestamptz IS NULL OR received_at < $3::timestamptz) "
           "AND ($4::text IS NULL OR kind = $4) AND ($5::text IS NULL OR label = $5) "
           "ORDER BY received_at, id";
}

// The oldest first through messages_by_time, a few at a time: each batch is a short
// transaction, so the writer of new rows never waits long behind it.
constexpr const char* kDeleteBefore =
    "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE received_at < "
    "$1::timestamptz ORDER BY received_at LIMIT $2::bigint)";

// A bound of the server's text form as a timestamptz text in UTC, whatever the session's zone
// (a pooler may not keep the SET).
std::string UtcBound(std::string text) {
    // A text without a zone would be read in the session's zone. With the Z, "2024-05-01T10:00:00"
    // means ten o'clock UTC on any session; a text that already ends in Z is left as it is.
    if (!text.empty() && text.back() != 'Z') text += 'Z';
    return ToPgTime(text);
}

// A batch's COPY text goes out in pieces of libpq's own send size, so PostgreSQL parses the
// first rows while the rest are still being written: handed over whole (a MiB at a time), a batch
// of 2,000 rows took 8.9 ms against 7.8.
constexpr std::size_t kCopyChunk = 8 << 10;

// libpq's message as one line: its lines joined by blanks, without the line end.
std::string Trimmed(const char* text) {
    // A separator is written only after a character that is not a blank, so runs of line ends
    // shrink to one and leading ones vanish: "a\n\nb\n" becomes "a b". A null text gives an empty
    // string.
    std::string out;
    for (const char* p = text ? text : ""; *p != '\0'; ++p) {
        if (*p == '\n' || *p == '\t' || *p == '\r') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += *p;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The libpq keyword's value in a parsed URI, or "".
std::string Option(const PQconninfoOption* options, const char* keyword) {
    // libpq ends its option array with an entry whose keyword is null. An option the URI does not
    // set has a null val and gives "", the same as one set to nothing.
    for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (std::strcmp(o->keyword, keyword) == 0 && o->val) return o->val;
    }
    return {};
}

std::string DescribeUri(const std::string& uri) {
    // Runs in the constructor's initializer list, before any connection is tried, so a malformed
    // URI fails here with SQLITE_MISUSE. The result is put together from user, host, port and
    // database name alone; the password is never taken out of the parsed options, which is why
    // logs and errors use described_ and not uri_.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (options == nullptr) {
        // Copied before PQfreemem, as the text belongs to libpq.
        std::string why = Trimmed(error);
        PQfreemem(error);
        throw StorageError("not a PostgreSQL connection URI: " + why, SQLITE_MISUSE);
    }
    const std::string user = Option(options, "user");
    const std::string host = Option(options, "host");
    const std::string port = Option(options, "port");
    const std::string dbname = Option(options, "dbname");
    PQconninfoFree(options);
    const bool socketFolder = host.find('/') != std::string::npos;
    std::string out = "postgresql://";
    if (!user.empty()) out += user + "@";
    if (!socketFolder) out += host;
    if (!port.empty()) out += ":" + port;
    out += "/" + dbname;
    if (socketFolder) out += "?host=" + host;
    return out;
}

// COPY's text form: backslash escapes for the separators and control bytes; \N is NULL.
void CopyText(std::string& out, const std::string& text) {
    for (const char c : text) {
        // char may be signed; without the cast the bytes of UTF-8 letters would be negative and
        // pass for control bytes in the test below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // Always three octal digits, so that a digit following in the text is not read
                    // as part of the escape: byte 0x01 before a "7" goes out as \0017, which COPY
                    // reads as \001 and then 7. 0x7f becomes \177.
                    char octal[8];
                    std::snprintf(octal, sizeof octal, "\\%03o", byte);
                    out += octal;
                } else {
                    out += c;
                }
        }
    }
}

void CopyOptional(std::string& out, const std::optional<std::string>& text) {
    // NULL and the empty string stay apart: an empty text leaves the field empty, a missing one
    // writes \N. A text that itself reads \N cannot be mistaken for NULL, since CopyText doubles
    // its backslash.
    if (text) {
        CopyText(out, *text);
    } else {
        out += "\\N";
    }
}

template <typename Number>
void CopyNumber(std::string& out, const std::optional<Number>& number) {
    out += number ? std::to_string(*number) : "\\N";
}

// Enough digits that float8 reads back the same double.
void CopyDouble(std::string& out, const std::optional<double>& number) {
    if (!number) {
        out += "\\N";
        return;
    }
    out += PgReal(*number);
}

// bytea's hex form, its backslash escaped for COPY.
void CopyBytes(std::string& out, const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    // COPY removes one level of backslashes before bytea's input sees the text, hence two of them
    // here: the bytes 01 and AB go out as \\x01ab and arrive as \x01ab. StoredBeforeTheLoss strips
    // the first one for a statement parameter, which has no such level.
    out += "\\\\x";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> Text(const PGresult* result, int column) {
    return PgText(result, 0, column);
}

// The StorageError code of a failed statement: a full disk, a connection lost or closed by the
// server's shutdown, or anything else.
int CodeOf(PGconn* connection, const PGresult* result) {
    // Asked before the SQLSTATE, because a broken connection often leaves no result, or one
    // without a state. A failure without a state was raised by libpq itself and counts as an I/O
    // error too.
    if (PQstatus(connection) == CONNECTION_BAD) return SQLITE_IOERR;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) return SQLITE_IOERR;
    // The first two characters of a SQLSTATE are its class. 53 is the whole class of insufficient
    // resources, so 53100 (disk full) and 53200 (out of memory) both become SQLITE_FULL. 57P01, a
    // shutdown by the administrator, and class 08, connection failures, become SQLITE_IOERR; a
    // syntax error, 42601, falls through to SQLITE_ERROR.
    if (std::strncmp(state, "53", 2) == 0) return SQLITE_FULL;
    if (std::strncmp(state, "57P", 3) == 0 || std::strncmp(state, "08", 2) == 0) {
        return SQLITE_IOERR;
    }
    return SQLITE_ERROR;
}

}  // namespace

// bytea as a text result: "\x" and hex digits.
std::string FromHexBytes(const char* text, std::size_t length) {
    std::string out;
    // Text that does not begin with \x gives an empty string rather than an error. The six
    // characters \x01ab reserve (6 - 2) / 2 = 2 bytes and yield 01 and AB.
    if (length < 2 || text[0] != '\\' || text[1] != 'x') return out;
    out.reserve((length - 2) / 2);
    for (std::size_t i = 2; i + 1 < length; i += 2) {
        out += static_cast<char>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1]));
    }
    return out;
}

std::string ToPgTime(const std::string& text) {
    // The year runs to the first '-' after an optional sign.
    const std::size_t dash = text.find('-', 1);
    // Returned as it stands when there is no dash after the first character, which lets words such
    // as infinity and -infinity through to PostgreSQL.
    if (dash == std::string::npos) return text;
    const long long year = std::strtoll(text.substr(0, dash).c_str(), nullptr, 10);
    if (year > 0) return text;
    char bc[24];
    // The server's years count through zero, PostgreSQL's do not: year 0 is 1 BC and year -43 is
    // 44 BC, so the BC year is 1 - year. "0000-03-01T00:00:00Z" becomes "0001-03-01T00:00:00Z BC".
    std::snprintf(bc, sizeof bc, "%04lld", 1 - year);
    return bc + text.substr(dash) + " BC";
}

std::string FromPgTime(const std::string& text) {
    // Undoes ToPgTime for the texts that to_char writes here: the last two characters are the era,
    // AD or BC, and come off in both cases. A text shorter than an era is returned unchanged, so
    // the empty string that stands for a NULL column passes through.
    if (text.size() < 2) return text;
    const std::string era = text.substr(text.size() - 2);
    std::string time = text.substr(0, text.size() - 2);
    if (era != "BC") return time;
    const std::size_t dash = time.find('-');
    if (dash == std::string::npos) return time;
    // The same rule backwards: "0001-03-01T00:00:00Z" with the era BC has 1 - 1 = 0 and becomes
    // "0000-03-01T00:00:00Z". PostgreSQL prints BC years without a sign, so the first dash ends
    // the year.
    const long long year = 1 - std::strtoll(time.substr(0, dash).c_str(), nullptr, 10);
    char ce[24];
    std::snprintf(ce, sizeof ce, "%04lld", year);
    return ce + time.substr(dash);
}

std::string CopyTextRow(const MessageRow& row) {
    // One line of COPY text: 13 fields in kCopy's order with a tab between them and a line end
    // after the last. Texts pass through CopyText, so a tab or line end inside a message cannot
    // shift the fields or split the row.
    std::string out;
    CopyText(out, ToPgTime(row.receivedAt));
    out += '\t';
    CopyText(out, row.device);
    out += '\t';
    CopyText(out, row.peer);
    out += '\t';
    CopyNumber(out, row.channel);
    out += '\t';
    CopyText(out, row.kind);
    out += '\t';
    CopyOptional(out, row.label);
    out += '\t';
    CopyNumber(out, row.value);
    out += '\t';
    // The time is converted only when there is one; an empty optional has to reach CopyOptional as
    // such to be written as NULL.
    CopyOptional(out,
                 row.instant ? std::optional<std::string>(ToPgTime(*row.instant)) : std::nullopt);
    out += '\t';
    CopyBytes(out, row.raw);
    out += '\t';
    out += row.valid ? 't' : 'f';
    out += '\t';
    CopyOptional(out, row.fault);
    out += '\t';
    CopyDouble(out, row.scaled);
    out += '\t';
    CopyOptional(out, row.unit);
    out += '\n';
    return out;
}

// In the writing modes CreateSchema brings the tables up to date. For kRead nothing may be
// created, so the constructor looks at what is there and sets hasUnits_, hasChunks_ and hasDays_,
// by which the later statements avoid columns and tables that do not exist.
PgStore::PgStore(const std::string& uri, Mode mode)
    : uri_(uri), described_(DescribeUri(uri)), mode_(mode) {
    Connect();
    if (mode != Mode::kRead) {
        CreateSchema();
        return;
    }
    // A table of an earlier version reads as rows without units. A missing table shows at the
    // first read.
    Result found = Exec(kTableColumns, PGRES_TUPLES_OK);
    // Only an exact match with the first version's columns counts as a table without units.
    if (PQntuples(found.get()) == 1) hasUnits_ = Text(found.get(), 1).value_or("") != kFirstColumns;
    // to_regclass gives NULL for a name that does not exist, where naming the table in a query
    // would be an error.
    Result chunks = Exec("SELECT to_regclass('chunks') IS NOT NULL", PGRES_TUPLES_OK);
    hasChunks_ = Text(chunks.get(), 0).value_or("f") == "t";
    Result days = Exec("SELECT to_regclass('summary_days') IS NOT NULL", PGRES_TUPLES_OK);
    hasDays_ = Text(days.get(), 0).value_or("f") == "t";
}

PgStore::Connection PgStore::NewConnection() {
    // Defaults first: the URI's own settings override them; the encoding is this server's.
    const char* const keywords[] = {
        "connect_timeout",  "application_name", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "dbname",           "client_encoding", nullptr};
    // Each value belongs to the keyword at the same index. libpq goes through the list in order
    // and a later setting replaces an earlier one, so the place of dbname, which carries the whole
    // URI, decides what the URI can change: the timeouts before it, but not client_encoding after
    // it.
    const char* const values[] = {"10", "quorvel-server", "30",   "10",
                                  "3",  uri_.c_str(),     "UTF8", nullptr};
    // The 1 makes libpq take dbname apart as a connection URI; with 0 the whole URI would be used
    // as the name of a database.
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        // The message is copied while the connection object still exists, as it goes when the
        // exception leaves this method.
        const std::string why =
            connection ? Trimmed(PQerrorMessage(connection.get())) : "out of memory";
        throw StorageError("cannot connect to PostgreSQL " + described_ + ": " + why,
                           SQLITE_CANTOPEN);
    }
    return connection;
}

void PgStore::Connect() {
    // Replaced only once the new connection stands: when NewConnection throws, connection_ stays
    // as it was and the next EnsureConnected tries again.
    connection_ = NewConnection();
    // Warnings from the server go to the log as lines of their own; notices are not wanted.
    PQsetNoticeProcessor(
        connection_.get(),
        [](void*, const char* message) { LogLine("PostgreSQL: " + Trimmed(message)); }, nullptr);
    // These settings live in the session and are lost with it, so they are sent for each new main
    // connection and not just for the first.
    Exec("SET client_min_messages TO warning", PGRES_COMMAND_OK);
    Exec("SET TimeZone TO 'UTC'", PGRES_COMMAND_OK);
    if (everConnected_) LogLine("connected again to PostgreSQL " + described_);
    everConnected_ = true;
}

void PgStore::EnsureConnected() {
    // PQstatus reports what libpq noticed last and sends nothing. A connection the server closed
    // while it was idle can still look good here; the next statement then fails, and the call
    // after that one reconnects.
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) Connect();
}

// Never returns. The text and the code are taken first, because the connection's message and
// status go away with it. After a loss connection_ is null, so a caller that catches the exception
// must test it before using a PGconn pointer it took earlier.
void PgStore::Fail(const std::string& what, const PGresult* result) {
    PGconn* c = connection_.get();
    std::string why = result ? Trimmed(PQresultErrorMessage(result)) : "";
    if (why.empty() && c) why = Trimmed(PQerrorMessage(c));
    const int code = c ? CodeOf(c, result) : SQLITE_IOERR;
    if (c && PQstatus(c) == CONNECTION_BAD) {
        LogLine("lost the connection to PostgreSQL " + described_ + ": " + why);
        connection_.reset();
    }
    throw StorageError(what + ": " + why, code);
}

// For statements without parameters. The text of the statement becomes the error's prefix. PQexec
// runs several commands separated by semicolons, as in kSchema, stops at the first that fails and
// returns the last result.
PgStore::Result PgStore::Exec(const char* sql, ExecStatusType want) {
    Result result(PQexec(connection_.get(), sql));
    if (!result || PQresultStatus(result.get()) != want) Fail(sql, result.get());
    return result;
}

void PgStore::CreateSchema() {
    try {
        // The check of the table, the added columns and the new tables form one transaction, as
        // PostgreSQL can roll back schema changes too. The advisory lock belongs to the
        // transaction and is released when it ends, so a second server starting meanwhile waits
        // here and then finds the finished tables.
        Exec("BEGIN", PGRES_COMMAND_OK);
        Exec(kSchemaLock, PGRES_TUPLES_OK);
        Result found = Exec(kTableColumns, PGRES_TUPLES_OK);
        if (PQntuples(found.get()) == 1) {
            const std::string kind = Text(found.get(), 0).value_or("");
            const std::string columns = Text(found.get(), 1).value_or("");
            // relkind is r for an ordinary table and p for a partitioned one; a view or anything
            // else is refused even if its columns fit. The columns must be exactly today's or
            // those of the first version: one extra column is enough to be refused.
            if ((kind != "r" && kind != "p") || (columns != kColumns && columns != kFirstColumns)) {
                Exec("ROLLBACK", PGRES_COMMAND_OK);
                throw StorageError("PostgreSQL " + described_ +
                                       " holds a messages relation of another program (" +
                                       (kind == "r" || kind == "p" ? columns : "kind " + kind) +
                                       "); it was left unchanged",
                                   SQLITE_MISMATCH);
            }
            // Under the schema lock: no other server adds them meanwhile.
            if (columns == kFirstColumns) {
                Exec(kAddUnits, PGRES_COMMAND_OK);
                LogLine("PostgreSQL " + described_ +
                        ": the messages table got the columns scaled and unit");
            }
        }
        // Comes after the check, because CREATE TABLE IF NOT EXISTS accepts any relation of that
        // name without comparing columns. For a table that is already current it adds whatever
        // other tables and indexes are missing.
        Exec(kSchema, PGRES_COMMAND_OK);
        Exec("COMMIT", PGRES_COMMAND_OK);
    } catch (const StorageError& e) {
        // The mismatch has its own full message and was rolled back already, so it passes on
        // unchanged; other failures get the database's description in front and keep their code.
        if (e.Code() == SQLITE_MISMATCH) throw;
        throw StorageError("PostgreSQL " + described_ + " cannot be written: " + e.what(),
                           e.Code());
    }
}

bool PgStore::StoredBeforeTheLoss(const std::vector<MessageRow>& rows) {
    // A retry is recognised by the number of rows and by the peer, time and bytes of the last one.
    // rows must not be empty; Insert returns before this for an empty batch.
    const bool same =
        unsure_ && unsure_->rows == rows.size() && unsure_->peer == rows.back().peer &&
        unsure_->receivedAt == rows.back().receivedAt && unsure_->raw == rows.back().raw;
    // Cleared whichever way the comparison goes: when another batch comes in place of the lost
    // one, the question is dropped.
    unsure_.reset();
    if (!same) return false;
    // COPY stores all of a batch or none: its last row tells.
    const MessageRow& last = rows.back();
    const std::string receivedAt = ToPgTime(last.receivedAt);
    std::string raw;
    CopyBytes(raw, last.raw);
    raw.erase(0, 1);  // the hex form without COPY's escaping
    const char* const values[] = {last.peer.c_str(), receivedAt.c_str(), raw.c_str()};
    Result found(PQexecParams(connection_.get(),
                              "SELECT 1 FROM messages WHERE peer = $1 AND received_at = "
                              "$2::timestamptz AND raw = $3::bytea LIMIT 1",
                              3, nullptr, values, nullptr, nullptr, 0));
    if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
        // Still unsure: ask again at the next try.
        unsure_ = Unsure{rows.size(), last.peer, last.receivedAt, last.raw};
        Fail("cannot tell whether the last batch was stored", found.get());
    }
    if (PQntuples(found.get()) == 0) return false;
    LogLine("the batch of " + std::to_string(rows.size()) +
            " messages whose answer was lost with the connection had been stored; it is not "
            "stored again");
    return true;
}

// Stores the batch with one COPY, which is a transaction of its own here. The steps are fixed by
// the protocol: start the COPY, send the data in pieces, end it, then read results until there are
// none. A new connection is made first if needed, because the question about a lost batch has to
// be asked over a working one.
void PgStore::Insert(const std::vector<MessageRow>& rows) {
    if (rows.empty()) return;
    EnsureConnected();
    if (unsure_ && StoredBeforeTheLoss(rows)) return;
    PGconn* c = connection_.get();
    {
        // The block frees this result before the data goes out; PGRES_COPY_IN means that the
        // server now waits for rows.
        Result start(PQexec(c, kCopy));
        if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) {
            Fail("cannot store messages", start.get());
        }
    }
    copyBuffer_.clear();
    bool sent = true;
    for (const MessageRow& row : rows) {
        copyBuffer_ += CopyTextRow(row);
        // Checked after each whole row, so a piece holds complete lines and may exceed kCopyChunk
        // by part of the last row. The buffer is a member, and clear() keeps its memory for the
        // next batch.
        if (copyBuffer_.size() >= kCopyChunk) {
            sent = PQputCopyData(c, copyBuffer_.data(), static_cast<int>(copyBuffer_.size())) == 1;
            copyBuffer_.clear();
            if (!sent) break;
        }
    }
    if (sent && !copyBuffer_.empty()) {
        sent = PQputCopyData(c, copyBuffer_.data(), static_cast<int>(copyBuffer_.size())) == 1;
    }
    // A COPY that did not send everything is ended with an error, so that it stores nothing.
    if (PQputCopyEnd(c, sent ? nullptr : "the batch was not sent whole") != 1) {
        Fail("cannot store messages");
    }
    // The connection accepts no new command until PQgetResult has returned null, so the loop goes
    // on after an error. The first failure is kept, as it names the cause.
    Result failed;
    while (Result result{PQgetResult(c)}) {
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && !failed) {
            failed = std::move(result);
        }
    }
    // The whole COPY went out and the connection broke before its answer: it may have been
    // committed. The next try of the same batch finds out before it sends it again.
    if (sent && PQstatus(c) == CONNECTION_BAD) {
        // Must come before the Fail below, which throws and drops the connection. The last row is
        // enough to remember, since the batch is stored whole or not at all.
        const MessageRow& last = rows.back();
        unsure_ = Unsure{rows.size(), last.peer, last.receivedAt, last.raw};
    }
    if (failed) Fail("cannot store messages", failed.get());
    // Reached when the sending broke off but no result carried an error; the batch still has to be
    // reported as not stored.
    if (!sent) Fail("cannot store messages");
}

namespace {

// A row of SelectSql's or kPackable's columns.
void ParseRow(const PGresult* r, MessageRow& row) {
    // Reads row 0, because in single-row mode each result holds one row. The column numbers are
    // those of SelectSql and must move with it.
    row.id = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
    row.receivedAt = FromPgTime(Text(r, 1).value_or(""));
    row.device = Text(r, 2).value_or("");
    row.peer = Text(r, 3).value_or("");
    // The caller reuses one MessageRow for the whole stream, so an optional is cleared first;
    // otherwise a NULL channel would keep the number of the row before.
    row.channel.reset();
    if (!PQgetisnull(r, 0, 4)) row.channel = std::atoi(PQgetvalue(r, 0, 4));
    row.kind = Text(r, 5).value_or("");
    row.label = Text(r, 6);
    row.value.reset();
    if (!PQgetisnull(r, 0, 7)) row.value = std::strtoll(PQgetvalue(r, 0, 7), nullptr, 10);
    row.instant.reset();
    if (!PQgetisnull(r, 0, 8)) row.instant = FromPgTime(PQgetvalue(r, 0, 8));
    row.raw = FromHexBytes(PQgetvalue(r, 0, 9), static_cast<std::size_t>(PQgetlength(r, 0, 9)));
    row.valid = PQgetvalue(r, 0, 10)[0] == 't';
    row.fault = Text(r, 11);
    row.scaled.reset();
    if (!PQgetisnull(r, 0, 12)) row.scaled = std::strtod(PQgetvalue(r, 0, 12), nullptr);
    row.unit = Text(r, 13);
}

// A chunk of kChunkSelect's columns.
void ParseChunk(const PGresult* r, StoredChunk& chunk) {
    chunk.firstId = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
    // PgChunkKey reads eight columns from index 1, that is 1 to 8, so first_us is column 9 and
    // payload column 10.
    chunk.key = PgChunkKey(r, 0, 1);
    chunk.firstMicros = std::strtoll(PQgetvalue(r, 0, 9), nullptr, 10);
    chunk.payload =
        FromHexBytes(PQgetvalue(r, 0, 10), static_cast<std::size_t>(PQgetlength(r, 0, 10)));
}

// The results of a query sent in single-row mode, one row at a time.
class RowStream {
  public:
    explicit RowStream(PGconn* c) : c_(c) {}
    // Runs also when the visitor throws. Until the results are read to the end the connection
    // refuses other statements, the ROLLBACK in Read among them. Leaving a large table early
    // therefore still receives its remaining rows.
    ~RowStream() { Drain(); }
    // The next row, or null at the end (failed() tells a failure).
    const PGresult* Next() {
        for (;;) {
            // Frees the row handed out before: a returned pointer is good until the next call
            // only, and what is needed of it must be copied first.
            current_.reset(PQgetResult(c_));
            if (!current_) {
                done_ = true;
                return nullptr;
            }
            const ExecStatusType status = PQresultStatus(current_.get());
            if (status == PGRES_SINGLE_TUPLE) return current_.get();
            // A stream in single-row mode ends with an empty result of status PGRES_TUPLES_OK,
            // which is skipped here. An error is put aside and reading goes on to the null that
            // frees the connection. To the caller an error looks like the end, so Failed() has to
            // be asked afterwards.
            if (status != PGRES_TUPLES_OK && !failed_) failed_.reset(current_.release());
        }
    }
    void Drain() {
        while (!done_ && Next()) {
        }
    }
    // Meaningful only once Next has returned null or Drain has run; before that an error may still
    // be on its way.
    const PGresult* Failed() const { return failed_.get(); }

  private:
    struct Clearer {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    PGconn* c_;
    std::unique_ptr<PGresult, Clearer> current_;
    std::unique_ptr<PGresult, Clearer> failed_;
    bool done_ = false;
};

}  // namespace

void PgStore::Read(const RowFilter& filter, const std::function<void(const MessageRow&)>& visit) {
    EnsureConnected();
    // Without a chunks table all messages are rows, and one statement sees one snapshot by itself:
    // neither the transaction nor the second connection is needed.
    if (!hasChunks_) {
        ReadRows(filter, visit, nullptr);
        return;
    }
    // The chunks come over a connection of their own that sees the same snapshot: a row packed
    // meanwhile is seen once, as a row or in its chunk.
    PGconn* c = connection_.get();
    // Two connections are needed because each carries one query at a time and the merge reads rows
    // and chunks in turn. Repeatable read keeps the snapshot for the whole transaction, and this
    // transaction must stay open until the other connection has taken it over, as an exported
    // snapshot can be imported only while its exporter runs.
    Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", PGRES_COMMAND_OK);
    try {
        Result snapshot = Exec("SELECT pg_export_snapshot()", PGRES_TUPLES_OK);
        Connection chunks = NewConnection();
        const auto chunkExec = [&](const std::string& sql) {
            Result r(PQexec(chunks.get(), sql.c_str()));
            if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
                throw StorageError("cannot read chunks: " + Trimmed(PQerrorMessage(chunks.get())),
                                   SQLITE_IOERR);
            }
        };
        chunkExec("SET TimeZone TO 'UTC'");
        // The import works only in a transaction of this isolation level and before its first
        // query, so SET TRANSACTION SNAPSHOT follows BEGIN directly and the time zone is set ahead
        // of both.
        chunkExec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        // SET takes no parameters, so the snapshot's name has to be quoted into the statement. The
        // quoted text is libpq's memory and is freed after the copy.
        char* quoted = PQescapeLiteral(chunks.get(), PQgetvalue(snapshot.get(), 0, 0),
                                       static_cast<std::size_t>(PQgetlength(snapshot.get(), 0, 0)));
        const std::string setSnapshot = std::string("SET TRANSACTION SNAPSHOT ") + quoted;
        PQfreemem(quoted);
        chunkExec(setSnapshot);
        ReadRows(filter, visit, chunks.get());
        Exec("COMMIT", PGRES_COMMAND_OK);
    } catch (...) {
        // connection_ is tested first because Fail may have closed it, and c would then point to a
        // connection that is gone. ReadRows has drained its stream by now, so the ROLLBACK can be
        // sent.
        if (connection_ && PQstatus(c) == CONNECTION_OK) {
            Result r(PQexec(c, "ROLLBACK"));
        }
        throw;
    }
}

std::vector<MessageRow> PgStore::ReadNewest(const RowFilter& filter, std::optional<bool> valid,
                                            std::size_t limit) {
    // Packed messages come back in order with the rows only through Read: the newest limit of
    // them are kept as it goes, so that no more is held.
    std::deque<MessageRow> newest;
    // Goes through all messages that pass the filter, whatever the limit. With limit 2 and
    // messages 1, 2 and 3 the third makes the size 3, the first is dropped and 2 and 3 come back,
    // the oldest first. A limit of 0 gives an empty result.
    Read(filter, [&](const MessageRow& row) {
        if (valid && row.valid != *valid) return;
        newest.push_back(row);
        if (newest.size() > limit) newest.pop_front();
    });
    return {std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end())};
}

std::vector<PgStore::Tuple> PgStore::Select(const char* sql,
                                            const std::vector<std::optional<std::string>>& params) {
    // For small results: unlike ReadRows it holds the whole result in memory, and then a copy of
    // it. A parameter without a value is sent as NULL, and a NULL column comes back as nullopt,
    // distinct from an empty text.
    EnsureConnected();
    std::vector<const char*> values;
    for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
    Result result(PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        Fail("cannot read messages", result.get());
    }
    std::vector<Tuple> out;
    const PGresult* r = result.get();
    for (int row = 0; row < PQntuples(r); ++row) {
        Tuple tuple;
        for (int column = 0; column < PQnfields(r); ++column) {
            if (PQgetisnull(r, row, column)) {
                tuple.emplace_back();
            } else {
                tuple.emplace_back(
                    std::string(PQgetvalue(r, row, column),
                                static_cast<std::size_t>(PQgetlength(r, row, column))));
            }
        }
        out.push_back(std::move(tuple));
    }
    return out;
}

void PgStore::ReadRows(const RowFilter& filter, const std::function<void(const MessageRow&)>& visit,
                       PGconn* chunkConnection) {
    // Runs the row query on the main connection and, given a second connection, the chunk query on
    // that one, handing both streams to MergeChunks. The caller has already set both connections
    // to the same snapshot.
    PGconn* c = connection_.get();
    const std::string since = filter.since ? UtcBound(*filter.since) : std::string();
    const std::string until = filter.until ? UtcBound(*filter.until) : std::string();
    // The pointer leads into the optional that was passed, so this must be called with the
    // filter's own fields and not with a temporary. since and until are named variables above for
    // the same reason: values keeps pointers into them.
    const auto value = [](const std::optional<std::string>& text) {
        return text ? text->c_str() : nullptr;
    };
    const char* const values[] = {value(filter.device), filter.since ? since.c_str() : nullptr,
                                  filter.until ? until.c_str() : nullptr, value(filter.kind),
                                  value(filter.label)};
    const std::string select = SelectSql(hasUnits_);
    if (PQsendQueryParams(c, select.c_str(), 5, nullptr, values, nullptr, nullptr, 0) != 1) {
        Fail("cannot read messages");
    }
    // One row at a time, so that a large table is never held whole in memory.
    PQsetSingleRowMode(c);
    // Created right after the send, so that whichever way this method is left from here on, the
    // results are read to the end.
    RowStream rows(c);
    const auto nextRow = [&](MessageRow& row) {
        const PGresult* r = rows.Next();
        if (r == nullptr) return false;
        ParseRow(r, row);
        return true;
    };
    if (chunkConnection == nullptr) {
        MessageRow row;
        while (nextRow(row)) visit(row);
    } else {
        // The bounds as PostgreSQL reads them.
        ChunkSpan span;
        {
            // PostgreSQL converts the bounds itself, so rows and chunks are cut at the same
            // instant even for texts that only it can read. The answer is in microseconds since
            // 1970, the unit of first_us. A bound that is not set stays NULL and leaves its part
            // of span empty.
            const char* const bounds[] = {values[1], values[2]};
            Result r(PQexecParams(chunkConnection,
                                  "SELECT (extract(epoch FROM $1::timestamptz) * 1000000)::bigint, "
                                  "(extract(epoch FROM $2::timestamptz) * 1000000)::bigint",
                                  2, nullptr, bounds, nullptr, nullptr, 0));
            if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
                throw StorageError(
                    "cannot read messages: " + Trimmed(PQerrorMessage(chunkConnection)),
                    SQLITE_ERROR);
            }
            if (!PQgetisnull(r.get(), 0, 0)) {
                span.since = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
                // Chunks are searched from the minute of since, not from since itself: with since
                // at 10:00:30, a chunk whose first message came at 10:00:05 may also hold one of
                // 10:00:45 and must not be missed.
                span.fromMinute = MinuteOf(*span.since);
            }
            if (!PQgetisnull(r.get(), 0, 1)) {
                span.until = std::strtoll(PQgetvalue(r.get(), 0, 1), nullptr, 10);
            }
        }
        const std::string from = span.fromMinute ? std::to_string(*span.fromMinute) : "";
        const std::string before = span.until ? std::to_string(*span.until) : "";
        const char* const chunkValues[] = {
            value(filter.device), value(filter.kind), value(filter.label),
            span.fromMinute ? from.c_str() : nullptr, span.until ? before.c_str() : nullptr};
        if (PQsendQueryParams(chunkConnection, kChunkSelect, 5, nullptr, chunkValues, nullptr,
                              nullptr, 0) != 1) {
            throw StorageError("cannot read chunks: " + Trimmed(PQerrorMessage(chunkConnection)),
                               SQLITE_IOERR);
        }
        // Has to follow the send before any result is fetched; otherwise libpq would collect the
        // whole answer, payloads and all, in memory.
        PQsetSingleRowMode(chunkConnection);
        RowStream chunks(chunkConnection);
        const auto nextChunk = [&](StoredChunk& chunk) {
            const PGresult* r = chunks.Next();
            if (r == nullptr) return false;
            ParseChunk(r, chunk);
            return true;
        };
        try {
            MergeChunks(true, filter, span, nextRow, nextChunk, visit);
        } catch (const StorageError&) {
            // StorageError is itself a runtime_error, so it is caught first to keep its code. Any
            // other runtime_error from the merge, which includes one thrown by visit, is reported
            // as SQLITE_CORRUPT.
            throw;
        } catch (const std::runtime_error& e) {
            throw StorageError(std::string("cannot read messages: ") + e.what(), SQLITE_CORRUPT);
        }
        chunks.Drain();
        // The merge takes a failed chunk stream for a finished one, so the error shows only now,
        // after visit has seen part of the messages. A caller must not treat what it was given as
        // complete until Read has returned.
        if (chunks.Failed()) {
            throw StorageError(
                "cannot read chunks: " + Trimmed(PQresultErrorMessage(chunks.Failed())),
                SQLITE_IOERR);
        }
    }
    // Drained before Fail, which may close the connection: the stream is then marked as done, and
    // its destructor does not touch the connection again.
    rows.Drain();
    if (rows.Failed()) Fail("cannot read messages", rows.Failed());
}

std::size_t PgStore::DeleteBefore(const std::string& before, std::size_t limit) {
    if (mode_ == Mode::kRead) {
        throw StorageError("database opened for reading only", SQLITE_READONLY);
    }
    EnsureConnected();
    // Rows are compared as timestamps in the database and chunks as microseconds, which is why the
    // chunk step below gets the original text and parses it itself.
    const std::string bound = UtcBound(before);
    const std::string rows = std::to_string(limit);
    const char* const values[] = {bound.c_str(), rows.c_str()};
    Result result(
        PQexecParams(connection_.get(), kDeleteBefore, 2, nullptr, values, nullptr, nullptr, 0));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        Fail("cannot delete old messages", result.get());
    }
    const auto deleted =
        static_cast<std::size_t>(std::strtoull(PQcmdTuples(result.get()), nullptr, 10));
    // The rows go first, in a transaction of their own, and chunks get what remains of the limit:
    // with a limit of 2000 and 1500 rows deleted, 500 are left for packed messages. The sum counts
    // messages in both cases.
    if (deleted >= limit || !hasChunks_) return deleted;
    return deleted + DeleteChunkDetail(before, limit - deleted);
}

std::size_t PgStore::DeleteChunkDetail(const std::string& before, std::size_t limit) {
    const auto beforeMicros = ParseUtcMicros(before);
    // A time that cannot be parsed deletes nothing and returns 0.
    if (!beforeMicros) return 0;
    const std::string bound = std::to_string(*beforeMicros);
    std::size_t deleted = 0;
    Exec("BEGIN", PGRES_COMMAND_OK);
    try {
        bool more = true;
        while (more && deleted < limit) {
            // Sixteen at a time, so that few payloads are in memory at once. FOR UPDATE keeps
            // another server from growing or dropping these chunks before they are changed below.
            // Each chunk handled leaves the query's reach, having lost its payload or now starting
            // at the time or later, so the loop comes to an end.
            Result found = ExecParams(
                "SELECT first_id, device, peer, channel, kind, label, unit, cal_scale, "
                "cal_offset, first_us, payload, last_us, count FROM chunks WHERE payload IS NOT "
                "NULL AND first_us < $1::bigint ORDER BY first_us, first_id LIMIT 16 FOR UPDATE",
                {bound});
            if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
                Fail("cannot read chunks", found.get());
            }
            more = PQntuples(found.get()) > 0;
            for (int i = 0; i < PQntuples(found.get()); ++i) {
                const PGresult* r = found.get();
                const std::int64_t lastMicros = std::strtoll(PQgetvalue(r, i, 11), nullptr, 10);
                const std::string id = PQgetvalue(r, i, 0);
                // last_us decides: with before at 10:00:30, a chunk from 10:00:01 to 10:00:20 only
                // loses its payload and its row stays as the summary, while one from 10:00:10 to
                // 10:00:50 is split further down.
                if (lastMicros < *beforeMicros) {
                    Result dropped =
                        ExecParams("UPDATE chunks SET payload = NULL WHERE first_id = $1", {id});
                    if (!dropped || PQresultStatus(dropped.get()) != PGRES_COMMAND_OK) {
                        Fail("cannot delete old messages", dropped.get());
                    }
                    // Column 12 is the chunk's count, so a chunk of 60 messages adds 60 to the
                    // total and not 1.
                    deleted += std::strtoull(PQgetvalue(r, i, 12), nullptr, 10);
                    continue;
                }
                // Across the time: the later messages stay, as a chunk of their own.
                StoredChunk chunk;
                chunk.firstId = std::strtoll(id.c_str(), nullptr, 10);
                chunk.key = PgChunkKey(r, i, 1);
                chunk.firstMicros = std::strtoll(PQgetvalue(r, i, 9), nullptr, 10);
                const std::vector<Sample> samples =
                    DecodeSamples(chunk.key.kind,
                                  FromHexBytes(PQgetvalue(r, i, 10),
                                               static_cast<std::size_t>(PQgetlength(r, i, 10))),
                                  chunk.firstId, chunk.firstMicros);
                std::vector<Sample> kept;
                for (const Sample& sample : samples) {
                    if (sample.micros >= *beforeMicros) kept.push_back(sample);
                }
                // Counts the messages left out: of 60 samples with 20 kept, 40 are deleted.
                deleted += samples.size() - kept.size();
                // Comes before the new chunk is written. chunks_by_id is unique, and the remaining
                // part may begin with the same first id, in which case an INSERT ahead of the
                // DELETE would fail.
                Result removed = ExecParams("DELETE FROM chunks WHERE first_id = $1", {id});
                if (!removed || PQresultStatus(removed.get()) != PGRES_COMMAND_OK) {
                    Fail("cannot delete old messages", removed.get());
                }
                if (!kept.empty()) WriteChunk(ChunkWrite{std::nullopt, chunk.key, kept});
            }
        }
        Exec("COMMIT", PGRES_COMMAND_OK);
    } catch (...) {
        packer_.Forget();
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) {
            Result r(PQexec(connection_.get(), "ROLLBACK"));
        }
        throw;
    }
    // What the packer remembers may be a chunk that has just lost its payload or been rewritten
    // under another id; it has to read the chunks again before it grows one.
    packer_.Forget();
    return deleted;
}

std::size_t PgStore::DeleteSummariesBefore(const std::string& before, std::size_t limit) {
    if (mode_ == Mode::kRead) {
        throw StorageError("database opened for reading only", SQLITE_READONLY);
    }
    EnsureConnected();
    const auto beforeMicros = ParseUtcMicros(before);
    if (!beforeMicros) return 0;
    Exec("BEGIN", PGRES_COMMAND_OK);
    try {
        // last_us is the real condition. first_us is never later than it, so the first comparison
        // excludes nothing more, but it lets the index on first_us narrow the search. Chunks that
        // still have their payload are removed as well.
        Result result = ExecParams(
            "DELETE FROM chunks WHERE first_id IN (SELECT first_id FROM chunks WHERE first_us < "
            "$1::bigint AND last_us < $1::bigint ORDER BY first_us LIMIT $2::bigint)",
            {std::to_string(*beforeMicros), std::to_string(limit)});
        if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            Fail("cannot delete old summaries", result.get());
        }
        std::size_t deleted =
            static_cast<std::size_t>(std::strtoull(PQcmdTuples(result.get()), nullptr, 10));
        // The days get only what the chunks left over: with a limit of 100 and 60 chunks deleted,
        // 40 are passed on. Both steps commit together.
        if (deleted < limit) {
            deleted += DeleteSummaryDays(*beforeMicros, static_cast<std::int64_t>(limit - deleted));
        }
        Exec("COMMIT", PGRES_COMMAND_OK);
        return deleted;
    } catch (...) {
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) {
            Result r(PQexec(connection_.get(), "ROLLBACK"));
        }
        throw;
    }
}

PgStore::Result PgStore::ExecParams(const char* sql, const std::vector<std::string>& texts,
                                    const std::vector<bool>& nulls, bool binaryLast) {
    // Returns the result unchecked; each caller tests the status and words its own error. nulls
    // may be shorter than texts, and what it does not cover is not NULL. With binaryLast the last
    // text is sent as raw bytes, which spares a payload the hex form; its length is needed then,
    // as it may contain zero bytes.
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        values.push_back(i < nulls.size() && nulls[i] ? nullptr : texts[i].c_str());
        lengths.push_back(static_cast<int>(texts[i].size()));
        formats.push_back(i + 1 == texts.size() && binaryLast ? 1 : 0);
    }
    return Result(PQexecParams(connection_.get(), sql, static_cast<int>(texts.size()), nullptr,
                               values.data(), lengths.data(), formats.data(), 0));
}

bool PgStore::WriteChunk(const ChunkWrite& write) {
    const auto params = [this](const char* sql, std::vector<std::string> texts,
                               std::vector<bool> nulls = {}, int binaryLast = 0) {
        return ExecParams(sql, texts, nulls, binaryLast != 0);
    };
    // Writes one chunk, its summary worked out afresh from all its samples, so that summary and
    // payload cannot drift apart. Must run inside the caller's transaction. With a chunkId it
    // updates that chunk, otherwise it inserts a new one under the id of the samples' summary.
    const ChunkSummary sum = SummarizeChunk(write.key, write.samples);
    const bool scaled = sum.minScaled.has_value();
    // The order is that of the INSERT's $1 to $20. The UPDATE below picks by position, 0 for the
    // id, 9 to 18 for the summary and 19 for the payload, so a column added here shifts both
    // statements and the list of nulls.
    std::vector<std::string> values = {std::to_string(sum.firstId),
                                       write.key.device,
                                       write.key.peer,
                                       std::to_string(write.key.channel),
                                       write.key.kind,
                                       write.key.label.value_or(""),
                                       write.key.unit.value_or(""),
                                       PgReal(write.key.scale),
                                       PgReal(write.key.offset),
                                       std::to_string(sum.count),
                                       std::to_string(sum.lastId),
                                       std::to_string(sum.firstMicros),
                                       std::to_string(sum.lastMicros),
                                       std::to_string(sum.minValue),
                                       std::to_string(sum.maxValue),
                                       std::to_string(sum.sumValue),
                                       scaled ? PgReal(*sum.minScaled) : "",
                                       scaled ? PgReal(*sum.maxScaled) : "",
                                       scaled ? PgReal(*sum.sumScaled) : "",
                                       EncodeSamples(write.key, write.samples)};
    const bool unit = write.key.unit.has_value();
    // One flag for each entry of values. Where it is true the text beside it is not sent, so the
    // "" standing in for a missing label is stored as NULL. Scale and offset belong to the unit
    // and are NULL without one.
    const std::vector<bool> nulls = {
        false, false, false, false, false, !write.key.label, !unit,   !unit,   !unit, false, false,
        false, false, false, false, false, !scaled,          !scaled, !scaled, false};
    Result written;
    if (write.chunkId) {
        // The key stays; the summary and the payload grow.
        // As planned (another program may have pruned it meanwhile); the payload last, the
        // one binary parameter.
        std::vector<std::string> update(values.begin() + 9, values.end() - 1);
        // The update's numbering: the id is $1, the ten summary values are $2 to $11, the count
        // the plan was based on is $12 and the payload $13. If a chunk planned with 40 messages
        // has meanwhile got 45 or lost its payload, the WHERE finds no row and nothing is
        // overwritten.
        update.insert(update.begin(), values[0]);
        update.push_back(std::to_string(write.storedCount));
        update.push_back(values.back());
        std::vector<bool> updateNulls(nulls.begin() + 9, nulls.end() - 1);
        updateNulls.insert(updateNulls.begin(), false);
        updateNulls.push_back(false);
        updateNulls.push_back(false);
        written = params(
            "UPDATE chunks SET count = $2, last_id = $3, first_us = $4, last_us = $5, "
            "min_value = $6, max_value = $7, sum_value = $8, min_scaled = $9, "
            "max_scaled = $10, sum_scaled = $11, payload = $13 WHERE first_id = $1 AND "
            "count = $12 AND payload IS NOT NULL",
            update, updateNulls, 1);
    } else {
        written = params(
            "INSERT INTO chunks (first_id, device, peer, channel, kind, label, unit, "
            "cal_scale, cal_offset, count, last_id, first_us, last_us, min_value, "
            "max_value, sum_value, min_scaled, max_scaled, sum_scaled, payload) VALUES "
            "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
            "$17, $18, $19, $20)",
            values, nulls, 1);
    }
    if (!written || PQresultStatus(written.get()) != PGRES_COMMAND_OK) {
        Fail("cannot store a chunk", written.get());
    }
    // False tells only that an update met a chunk changed since it was planned; the caller must
    // then roll back. Errors throw instead.
    return !write.chunkId || std::strtoull(PQcmdTuples(written.get()), nullptr, 10) == 1;
}

MessageStore::PackResult PgStore::Pack(const std::string& before, std::size_t limit) {
    if (mode_ == Mode::kRead) {
        throw StorageError("database opened for reading only", SQLITE_READONLY);
    }
    EnsureConnected();
    PGconn* c = connection_.get();
    const auto params = [this](const char* sql, std::vector<std::string> texts,
                               std::vector<bool> nulls = {}, int binaryLast = 0) {
        return ExecParams(sql, texts, nulls, binaryLast != 0);
    };
    // Filled in after the COMMIT, so the early returns that follow a ROLLBACK report 0 examined
    // and 0 packed, as nothing was changed.
    PackResult result;
    // Reading the rows, writing the chunks and deleting the rows are one transaction: a message is
    // at no moment missing or visible twice to others, and a failure in between leaves the rows
    // where they were.
    Exec("BEGIN", PGRES_COMMAND_OK);
    try {
        const std::string bound = UtcBound(before);
        Result found = params(
            kPackable, {bound, packedUpTo_, std::to_string(packedUpToId_), std::to_string(limit)});
        if (!found || PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
            Fail("cannot read messages to pack", found.get());
        }
        std::vector<MessageRow> rows(static_cast<std::size_t>(PQntuples(found.get())));
        for (int i = 0; i < PQntuples(found.get()); ++i) {
            // ParseRow reads row 0: one result row at a time.
            MessageRow& row = rows[static_cast<std::size_t>(i)];
            row.id = std::strtoll(PQgetvalue(found.get(), i, 0), nullptr, 10);
            const auto text = [&](int column) -> std::optional<std::string> {
                if (PQgetisnull(found.get(), i, column)) return std::nullopt;
                return std::string(PQgetvalue(found.get(), i, column),
                                   static_cast<std::size_t>(PQgetlength(found.get(), i, column)));
            };
            row.receivedAt = FromPgTime(text(1).value_or(""));
            row.device = text(2).value_or("");
            row.peer = text(3).value_or("");
            if (const auto channel = text(4)) row.channel = std::atoi(channel->c_str());
            row.kind = text(5).value_or("");
            row.label = text(6);
            if (const auto v = text(7)) row.value = std::strtoll(v->c_str(), nullptr, 10);
            if (const auto instant = text(8)) row.instant = FromPgTime(*instant);
            const std::string raw = text(9).value_or("");
            row.raw = FromHexBytes(raw.data(), raw.size());
            row.valid = text(10).value_or("f") == "t";
            row.fault = text(11);
            if (const auto scaled = text(12)) row.scaled = std::strtod(scaled->c_str(), nullptr);
            row.unit = text(13);
        }
        // The rows have been copied out, so libpq's copy is released before the plan loads
        // payloads.
        found.reset();
        const PackPlan plan = packer_.Plan(rows, [&](std::int64_t id) {
            // Called by the packer for the samples of a stored chunk it may add to. A chunk that
            // is gone or has no payload gives no samples. So does a failed query, but PostgreSQL
            // then refuses the transaction's further statements, so the next write throws and
            // nothing is stored on that basis.
            Result chunk = params("SELECT kind, first_us, payload FROM chunks WHERE first_id = $1",
                                  {std::to_string(id)});
            std::vector<Sample> samples;
            if (chunk && PQresultStatus(chunk.get()) == PGRES_TUPLES_OK &&
                PQntuples(chunk.get()) == 1 && !PQgetisnull(chunk.get(), 0, 2)) {
                samples = DecodeSamples(
                    PQgetvalue(chunk.get(), 0, 0),
                    FromHexBytes(PQgetvalue(chunk.get(), 0, 2),
                                 static_cast<std::size_t>(PQgetlength(chunk.get(), 0, 2))),
                    id, std::strtoll(PQgetvalue(chunk.get(), 0, 1), nullptr, 10));
            }
            return samples;
        });
        for (const ChunkWrite& write : plan.writes) {
            if (!WriteChunk(write)) {
                // Pruned meanwhile by another program: the next round plans afresh.
                Exec("ROLLBACK", PGRES_COMMAND_OK);
                packer_.Forget();
                return result;
            }
        }
        if (!plan.packedIds.empty()) {
            // An array literal such as {4,7,9}, so that one parameter carries however many ids
            // there are. A size above 1 means that an id already follows the brace, and a comma is
            // due.
            std::string ids = "{";
            for (const std::int64_t id : plan.packedIds) {
                if (ids.size() > 1) ids += ',';
                ids += std::to_string(id);
            }
            ids += '}';
            Result deleted = params("DELETE FROM messages WHERE id = ANY($1::bigint[])", {ids});
            if (!deleted || PQresultStatus(deleted.get()) != PGRES_COMMAND_OK) {
                Fail("cannot remove packed rows", deleted.get());
            }
            // Another server packed some of them meanwhile: its chunks have them.
            if (std::strtoull(PQcmdTuples(deleted.get()), nullptr, 10) != plan.packedIds.size()) {
                // Committing with fewer rows deleted than planned would keep messages twice: of
                // 500 planned and 480 deleted, 20 would be both in the chunks written above and in
                // the other server's. The rollback takes those chunks back.
                Exec("ROLLBACK", PGRES_COMMAND_OK);
                packer_.Forget();
                return result;
            }
        }
        Exec("COMMIT", PGRES_COMMAND_OK);
        // Told only after the COMMIT, so that the packer never builds on chunks that a failed
        // transaction took back.
        packer_.Committed(plan);
        result.examined = rows.size();
        result.packed = plan.packedIds.size();
        if (!rows.empty()) {
            // Moves past all rows examined, including those that stayed in the table. As it
            // happens after the COMMIT, a round that was rolled back looks at the same rows again.
            // An empty round leaves the mark where it is.
            packedUpTo_ = ToPgTime(rows.back().receivedAt);
            packedUpToId_ = rows.back().id;
        }
    } catch (...) {
        packer_.Forget();
        if (connection_ && PQstatus(c) == CONNECTION_OK) {
            Result r(PQexec(c, "ROLLBACK"));
        }
        throw;
    }
    return result;
}

namespace {

// Counts()'s one statement, for the tables there are.
std::string CountsSql(bool chunks, bool days) {
    // Each variant returns six columns in the order in which Counts reads them, with zeros for
    // what has no table.
    if (!chunks) {
        return "SELECT count(*), count(*) FILTER (WHERE valid AND kind IN ('count', 'time', "
               "'reading')), 0, 0, 0, 0 FROM messages";
    }
    // A chunk with a payload counts as packed, one without as a summary. sum over no rows is NULL,
    // hence the coalesce. With days, their message counts are added to the fifth column and their
    // minutes to the sixth: 3 chunks without payload and one day of 200 minutes make 203
    // summaries.
    return std::string(
               "SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM messages WHERE "
               "valid AND kind IN ('count', 'time', 'reading')), coalesce(sum(count) FILTER "
               "(WHERE payload IS NOT NULL), 0), count(*) FILTER (WHERE payload IS NOT NULL), "
               "coalesce(sum(count) FILTER (WHERE payload IS NULL), 0)") +
           (days ? " + (SELECT coalesce(sum(count), 0) FROM summary_days)" : "") +
           ", count(*) FILTER (WHERE payload IS NULL)" +
           (days ? " + (SELECT coalesce(sum(minutes), 0) FROM summary_days)" : "") + " FROM chunks";
}

}  // namespace

MessageStore::StoredCounts PgStore::Counts() {
    EnsureConnected();
    StoredCounts counts;
    // One statement, one snapshot: a row packed meanwhile is counted once.
    Result result = Exec(CountsSql(hasChunks_, hasDays_).c_str(), PGRES_TUPLES_OK);
    // The sums come back as text without a fraction, whichever integer or numeric type PostgreSQL
    // gave them, so strtoll reads them whole.
    const auto number = [&result](int column) {
        return std::strtoll(PQgetvalue(result.get(), 0, column), nullptr, 10);
    };
    counts.rows = number(0);
    counts.waiting = number(1);
    counts.packed = number(2);
    counts.chunks = number(3);
    counts.summarized = number(4);
    counts.summaries = number(5);
    return counts;
}

}  // namespace quorvel::server
