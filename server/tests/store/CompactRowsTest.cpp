// The compact rows of a new SQLite database, and those of the first compact form that a database
// made with them keeps: the messages view gives what the text rows of earlier versions hold,
// value for value and type for type; what cannot be a row of them is refused; and the names a
// refused transaction made are not taken for stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "common/Calibration.h"
#include "common/RowView.h"
#include "common/TimeBound.h"
#include "output/Summary.h"
#include "store/MessageStore.h"
#include "store/SqliteRows.h"
#include "store/SqliteStore.h"
#include "support/SqliteExec.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;

MessageRow Row(std::string at, std::optional<int> channel, std::string kind, std::string raw,
               std::optional<std::int64_t> value = std::nullopt) {
    MessageRow row;
    row.receivedAt = std::move(at);
    row.device = "10.0.0.7";
    row.peer = "10.0.0.7:" + std::to_string(40000 + channel.value_or(9));
    row.channel = channel;
    row.kind = std::move(kind);
    row.raw = std::move(raw);
    row.value = value;
    row.valid = true;
    return row;
}

// Rows whose raw, instant or scaled value the view rebuilds, and rows where it must keep them.
struct Case {
    MessageRow row;
    bool rawRebuilt;
    bool instantRebuilt = false;
    const char* scaledDivisor = "";  // as the streams table holds it, where the row has scaled
};

MessageRow Reading(std::string at, const std::string& label, std::int64_t value) {
    MessageRow row = Row(std::move(at), 2, "reading", label + std::to_string(value), value);
    row.label = label;
    return row;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    cases.push_back({Row("2024-03-05T13:07:08.000001Z", 0, "greeting", "ZERO\n"), false});
    cases.push_back(
        {Row("2024-03-05T13:07:08.500000Z", 0, "count", "-2147483648", -2147483648LL), true});
    cases.push_back({Row("2024-03-05T13:07:08.600000Z", 0, "count", "+5", 5), false});
    auto time = Row("2024-03-05T13:07:09.000000Z", 1, "time", "Tue, 05 Mar 2024 14:07:09 +0100",
                    1709644029);
    time.instant = "2024-03-05T13:07:09Z";
    cases.push_back({time, false, true});
    // Time messages whose instant is not their value's, or that have none (import takes them).
    auto otherInstant = time;
    otherInstant.receivedAt = "2024-03-05T13:07:09.100000Z";
    otherInstant.instant = "2024-03-05T13:07:10Z";
    cases.push_back({otherInstant, false});
    auto noInstant = time;
    noInstant.receivedAt = "2024-03-05T13:07:09.200000Z";
    noInstant.instant.reset();
    cases.push_back({noInstant, false});
    // The last second the view's strftime writes with four digits of year, and the first after.
    auto last = time;
    last.receivedAt = "2024-03-05T13:07:09.300000Z";
    last.value = 253402300799;
    last.instant = "9999-12-31T23:59:59Z";
    cases.push_back({last, false, true});
    auto after9999 = last;
    after9999.receivedAt = "2024-03-05T13:07:09.400000Z";
    after9999.value = 253402300800;
    after9999.instant = "10000-01-01T00:00:00Z";
    cases.push_back({after9999, false});
    // Scaled values: rounded to the calibration's digits, kept as integers; one with more
    // digits than an integer times a power of ten gives back, kept as it is, and after it the
    // rounded ones still as integers.
    Calibrations calibrations;
    EXPECT_EQ(calibrations.Add("Thermometer=°C:0.322581:-50"), "");
    auto calibrated = Reading("2024-03-05T13:07:09.900000Z", "Thermometer", 223);
    calibrations.Apply(calibrated);
    EXPECT_EQ(calibrated.scaled, 21.935563);
    cases.push_back({calibrated, true, false, "1000000.0"});
    auto unrounded = Reading("2024-03-05T13:07:10.000000Z", "Thermometer", 65535);
    unrounded.scaled = 0.1 + 0.2;
    unrounded.unit = "°C";
    cases.push_back({unrounded, true, false, "NULL"});
    auto after = Reading("2024-03-05T13:07:10.100000Z", "Thermometer", 0);
    calibrations.Apply(after);
    EXPECT_EQ(after.scaled, -50.0);
    cases.push_back({after, true, false, "1000000.0"});
    auto padded = Row("2024-03-05T13:07:10.200000Z", 2, "reading", "Thermometer007", 7);
    padded.label = "Thermometer";
    cases.push_back({padded, false});
    auto plain = Row("2024-03-05T13:07:10.400000Z", 2, "reading", "Potentiometer0", 0);
    plain.label = "Potentiometer";
    cases.push_back({plain, true});
    auto bad = Row("2024-03-05T13:07:11.000000Z", std::nullopt, "unknown-greeting",
                   "a,\"b\"\r\n\0\x01\xff\\"s);
    bad.valid = false;
    bad.fault = "unknown greeting";
    cases.push_back({bad, false});
    auto empty = Row("2024-12-31T23:59:59.999999Z", 2, "reading", "");
    empty.valid = false;
    empty.fault = "reading: unknown label";
    cases.push_back({empty, false});
    return cases;
}

// Every column of the messages view, or table, with its type, one line a row.
std::string Dump(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            out += std::to_string(sqlite3_column_type(s, i)) + ":" +
                   std::string(text ? text : "", sqlite3_column_bytes(s, i)) + "|";
        }
        out += "\n";
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// The tables and views of the first compact rows, which named connection, kind and label in
// every row, as that version made them.
constexpr const char* kFirstCompactSchema = R"sql(
CREATE TABLE connections (id INTEGER PRIMARY KEY, device TEXT NOT NULL, peer TEXT NOT NULL,
    channel INTEGER);
CREATE INDEX connections_by_name ON connections (device, peer, channel);
CREATE TABLE kinds (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE labels (id INTEGER PRIMARY KEY, label TEXT NOT NULL, unit TEXT);
CREATE INDEX labels_by_name ON labels (label, unit);
CREATE TABLE message_rows (id INTEGER PRIMARY KEY, at_us INTEGER NOT NULL,
    connection INTEGER NOT NULL, kind INTEGER NOT NULL, label INTEGER, value INTEGER,
    instant TEXT, raw BLOB, valid INTEGER NOT NULL, fault TEXT, scaled REAL);
CREATE INDEX message_rows_by_time ON message_rows (at_us);
CREATE VIEW message_rows_text AS SELECT
    r.id AS id,
    strftime('%Y-%m-%dT%H:%M:%S', r.at_us / 1000000, 'unixepoch') ||
        printf('.%06dZ', r.at_us % 1000000) AS received_at,
    c.device AS device, c.peer AS peer, c.channel AS channel, k.name AS kind, l.label AS label,
    r.value AS value, r.instant AS instant,
    IFNULL(r.raw, CAST(IFNULL(l.label, '') || r.value AS BLOB)) AS raw,
    r.valid AS valid, r.fault AS fault, r.scaled AS scaled, l.unit AS unit, r.at_us AS at_us
  FROM message_rows AS r
  JOIN connections AS c ON c.id = r.connection
  JOIN kinds AS k ON k.id = r.kind
  LEFT JOIN labels AS l ON l.id = r.label;
CREATE VIEW messages AS SELECT
    id, received_at, device, peer, channel, kind, label, value, instant, raw, valid, fault,
    scaled, unit
  FROM message_rows_text;
)sql";

class CompactRowsTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir_;
    std::string compact_ = (dir_ / "compact.db").string();
};

constexpr const char* kEveryColumn =
    "SELECT id, received_at, device, peer, channel, kind, label, value, instant, raw, valid, "
    "fault, scaled, unit FROM messages ORDER BY id";

// SQL written against the messages table of text rows reads the same from the view, from the
// compact rows of this version and from those of the first, and the store reads the same rows
// back. Raw and instant are left out, and scaled kept as an integer, exactly where the view
// rebuilds them.
TEST_F(CompactRowsTest, TheMessagesViewGivesWhatTextRowsHold) {
    std::vector<MessageRow> rows;
    std::string rawRebuilt, instantRebuilt, divisors;
    for (const Case& c : Cases()) {
        rows.push_back(c.row);
        const std::string id = std::to_string(rows.size());
        if (c.rawRebuilt) rawRebuilt += "1:" + id + "|\n";
        if (c.instantRebuilt) instantRebuilt += "1:" + id + "|\n";
        if (*c.scaledDivisor) divisors += "1:" + id + "|3:" + c.scaledDivisor + "|\n";
    }
    const std::string perRow = (dir_ / "per-row.db").string();
    testing::ExecSql(perRow, kFirstCompactSchema);
    const std::string text = (dir_ / "text.db").string();
    testing::ExecSql(
        text,
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, device TEXT "
        "NOT NULL, peer TEXT NOT NULL, channel INTEGER, kind TEXT NOT NULL, label TEXT, value "
        "INTEGER, instant TEXT, raw BLOB NOT NULL, valid INTEGER NOT NULL, fault TEXT, scaled "
        "REAL, unit TEXT)");
    for (const auto& [path, form] : {std::pair{compact_, SqliteRows::Layout::kCompact},
                                     {perRow, SqliteRows::Layout::kCompactPerRow},
                                     {text, SqliteRows::Layout::kText}}) {
        SqliteStore store(path);
        store.Insert({rows.begin(), rows.begin() + 4});
        store.Insert({rows.begin() + 4, rows.end()});
        EXPECT_EQ(store.Rows().Form(), form) << path;
    }
    const std::string expected = Dump(text, kEveryColumn);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = expected.find("|\n", at)) != std::string::npos; ++at) ++lines;
    ASSERT_EQ(lines, rows.size()) << expected;
    EXPECT_EQ(Dump(compact_, kEveryColumn), expected);
    EXPECT_EQ(Dump(perRow, kEveryColumn), expected);
    EXPECT_EQ(Dump(compact_, "SELECT id FROM message_rows WHERE raw IS NULL ORDER BY id"),
              rawRebuilt);
    EXPECT_EQ(Dump(compact_,
                   "SELECT r.id FROM message_rows AS r JOIN streams AS s ON s.id = r.stream "
                   "WHERE r.instant IS NULL AND s.instant_from_value = 1 ORDER BY r.id"),
              instantRebuilt);
    EXPECT_EQ(
        Dump(compact_,
             "SELECT r.id, IFNULL(CAST(s.scaled_divisor AS TEXT), 'NULL') FROM message_rows AS r "
             "JOIN "
             "streams AS s ON s.id = r.stream WHERE r.scaled IS NOT NULL ORDER BY r.id"),
        divisors);
    // The first compact form stays as it was made.
    EXPECT_EQ(Dump(perRow, "SELECT name FROM sqlite_master WHERE name = 'streams'"), "");

    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].id = static_cast<std::int64_t>(i + 1);
    // And summary's devices, their first and last times among them.
    SqliteStore textReader(text, MessageStore::Mode::kRead);
    const std::string summary = FormatSummary(Summarize(textReader));
    EXPECT_NE(summary.find("first stored    2024-03-05T13:07:08.000001Z"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("last seen       2024-12-31T23:59:59.999999Z"), std::string::npos)
        << summary;
    for (const std::string& path : {compact_, perRow}) {
        SqliteStore reader(path, MessageStore::Mode::kRead);
        EXPECT_EQ(reader.ReadAll(), rows) << path;
        EXPECT_EQ(FormatSummary(Summarize(reader)), summary) << path;
    }
}

// A receive time is kept as an integer only where it comes back as the same text: any other
// refuses the whole batch, as any failure to store does.
TEST_F(CompactRowsTest, AReceiveTimeNotInItsOwnFormIsRefused) {
    SqliteStore store(compact_);
    const MessageRow good = Row("2024-03-05T13:07:09.000000Z", 0, "count", "1", 1);
    for (const char* at :
         {"2024-03-05T13:07:09Z", "2024-03-05 13:07:09.000000Z", "2024-03-05T13:07:09.00000xZ",
          "2024-03-05T13:07:09.-00001Z", "2024-03-05T13:07:09.000000+01:00",
          "1969-12-31T23:59:59.000000Z", "", "yesterday"}) {
        SCOPED_TRACE(at);
        MessageRow bad = good;
        bad.receivedAt = at;
        try {
            // After a row of the same second, which the store reads faster.
            store.Insert({good, bad});
            ADD_FAILURE() << "stored";
        } catch (const StorageError& e) {
            EXPECT_NE(std::string(e.what()).find("is not a time in the form"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_TRUE(store.ReadAll().empty());
    MessageRow unknown = good;
    unknown.kind = "shout";
    EXPECT_THROW(store.Insert({unknown}), StorageError);
    EXPECT_TRUE(store.ReadAll().empty());
}

// An empty message viewed where no bytes are (a view's data() may be null) is stored as the
// empty blob it is, not as a raw left out for the view to rebuild.
TEST_F(CompactRowsTest, AnEmptyRawIsAnEmptyBlob) {
    SqliteStore store(compact_);
    RowView empty;
    empty.receivedAt = "2024-03-05T13:07:09.000000Z";
    empty.device = "10.0.0.7";
    empty.peer = "10.0.0.7:40002";
    empty.channel = 2;
    empty.kind = "reading";
    empty.fault = "reading: unknown label";
    ASSERT_EQ(empty.raw.data(), nullptr);
    store.InsertViews({empty});
    EXPECT_EQ(Dump(compact_, "SELECT typeof(raw), length(raw) FROM messages"), "3:blob|1:0|\n");
}

// A connection, a label and a stream are named by ids made in the transaction of their first
// row. When that transaction is refused, the next one must make them again, not use the ids it
// rolled back.
TEST_F(CompactRowsTest, NamesMadeByARefusedTransactionAreMadeAgain) {
    SqliteStore store(compact_);
    // First everything new, then a new stream of a connection stored before.
    std::vector<MessageRow> stored;
    for (const char* label : {"Thermometer", "Potentiometer"}) {
        SCOPED_TRACE(label);
        testing::ExecSql(compact_,
                         "CREATE TRIGGER refuse BEFORE INSERT ON message_rows BEGIN "
                         "SELECT RAISE(ABORT, 'refused by a test'); END");
        MessageRow reading = Reading("2024-03-05T13:07:10.000000Z", label, 5);
        EXPECT_THROW(store.Insert({reading}), StorageError);
        testing::ExecSql(compact_, "DROP TRIGGER refuse");
        store.Insert({reading});
        reading.id = static_cast<std::int64_t>(stored.size() + 1);
        stored.push_back(reading);
        EXPECT_EQ(store.ReadAll(), stored);
    }
}

// A bound of a filter compares with the integer times as its text compares with received_at,
// also where it is only the beginning of a time.
TEST(SqliteRowsTest, ABoundIsTheFirstTimeWhoseTextIsNotLessThanIt) {
    const struct {
        const char* text;
        const char* first;
    } cases[] = {
        {"2024-03-05T13:07:09.123456Z", "2024-03-05T13:07:09.123456Z"},
        {"2024-03-05T13:07:09.5", "2024-03-05T13:07:09.500000Z"},
        {"2024-03-05T13", "2024-03-05T13:00:00.000000Z"},
        {"2024-03", "2024-03-01T00:00:00.000000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatUtcMicros(FirstMicrosFrom(c.text)), c.first) << c.text;
    }
    for (const char* text : {"2024-3", "2024-03-05 13", "2024-03-05T13:07:09.123456Z+", "now"}) {
        EXPECT_THROW(FirstMicrosFrom(text), StorageError) << text;
    }
}

}  // namespace
}  // namespace quorvel::server
