/*
 * Checks SqliteStore against real database files, along with the batch writer, the exports, the
 * summary and the spill files that work on the same message rows. Tests fill a fresh file from one
 * shared set of six sample rows, and a fresh table numbers them 1 to 6 in insertion order, so
 * expected ids, filter results and delete counts all hang on the order and times of that set.
 * Where a property of the file itself matters, such as its journal mode or its columns, a plain
 * SQLite connection looks at it without going through the store. The upgrade tests start from a
 * table created by hand and compare its columns before and after opening.
 */
#include "store/BatchWriter.h"
#include "store/SqliteStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "TempDir.h"
#include "common/TimeBound.h"
#include "output/Export.h"
#include "output/Summary.h"
#include "store/SpillFile.h"
#include "support/ExportReader.h"
#include "support/SqliteExec.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;

// Builds a valid row with only the common fields set; label, value, instant, scaled, unit and
// fault stay unset until the caller fills them. The id is left alone too, so a row read back from
// a store differs from its sample until the test sets the id.
MessageRow Row(std::string at, std::string device, std::optional<int> channel, std::string kind,
               std::string raw) {
    MessageRow row;
    row.receivedAt = std::move(at);
    // Copied, not moved, because the next line still needs the device to form the peer.
    row.device = device;
    row.peer = device + ":40000";
    row.channel = channel;
    row.kind = std::move(kind);
    row.raw = std::move(raw);
    row.valid = true;
    return row;
}

// Rows with every field set and unset, and raw bytes that CSV and JSON must escape.
std::vector<MessageRow> SampleRows() {
    std::vector<MessageRow> rows;
    rows.push_back(Row("2024-03-05T13:07:08.000001Z", "10.0.0.7", 0, "greeting", "ZERO\n"));
    auto count = Row("2024-03-05T13:07:08.500000Z", "10.0.0.7", 0, "count", "-2147483648");
    // The lowest 32-bit signed value, so the sign and the full width must survive storage and
    // export.
    count.value = -2147483648LL;
    rows.push_back(count);
    auto time = Row("2024-03-05T13:07:09.000000Z", "10.0.0.7", 1, "time",
                    "Tue, 05 Mar 2024 14:07:09 +0100");
    // The same instant three ways: 14:07:09 at +0100 is 13:07:09 UTC, which is 1709644029 seconds
    // after the epoch.
    time.value = 1709644029;
    time.instant = "2024-03-05T13:07:09Z";
    rows.push_back(time);
    auto reading = Row("2024-03-05T13:07:10.000000Z", "10.0.0.8", 2, "reading", "Thermometer65535");
    reading.label = "Thermometer";
    reading.value = 65535;
    // Comes to about 21090.3458. The comparisons after storing and exporting use the unrounded
    // double, while the summary text shows 21090.3.
    reading.scaled = 65535 * 0.322581 - 50;
    reading.unit = "°C";
    rows.push_back(reading);
    // The s suffix makes this a std::string of known length; as a plain C string it would end at
    // the embedded NUL and lose the bytes after it. The 0xff byte is not valid UTF-8, and the
    // missing channel has to come back as unset, not as 0.
    auto bad = Row("2024-03-05T13:07:11.000000Z", "fd00::8", std::nullopt, "unknown-greeting",
                   "a,\"b\"\r\n\0\x01\xff\\"s);
    bad.valid = false;
    bad.fault = "unknown greeting, \"quoted\"";
    rows.push_back(bad);
    // Empty raw bytes must read back as empty. The time is exactly midnight, which lets a bound
    // given as a bare date be tested at its edge.
    auto empty = Row("2024-03-06T00:00:00.000000Z", "10.0.0.8", 2, "reading", "");
    empty.valid = false;
    empty.fault = "reading: unknown label";
    rows.push_back(empty);
    return rows;
}

// A time bound as the export passes it to the store.
std::string Utc(const char* text) { return ParseTimeBound(text, 0).utc; }

class SqliteStoreTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir_;
    // Initialised from dir_, so it has to be declared after it. Each test gets its own fixture
    // object and therefore starts without a database file.
    std::string path_ = (dir_ / "messages.db").string();
};

TEST_F(SqliteStoreTest, StoresAndReadsBackEveryFieldInOrder) {
    auto rows = SampleRows();
    {
        SqliteStore store(path_);
        // Two inserts, so that ids and order are also checked across separate calls.
        store.Insert({rows[0], rows[1], rows[2]});
        store.Insert({rows[3], rows[4], rows[5]});
    }
    // The store assigned the ids, so the expected rows get 1 to 6 before comparing.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].id = static_cast<std::int64_t>(i + 1);
    SqliteStore reopened(path_, MessageStore::Mode::kRead);
    EXPECT_EQ(reopened.ReadAll(), rows);
}

TEST_F(SqliteStoreTest, UsesWalMode) {
    SqliteStore store(path_);
    store.Insert(SampleRows());
    sqlite3* db = nullptr;
    // WAL mode is recorded in the database file, so an independent connection reports it as well.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &query, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), "wal");
    sqlite3_finalize(query);
    sqlite3_close(db);
}

TEST_F(SqliteStoreTest, FiltersByDeviceAndSince) {
    SqliteStore store(path_);
    store.Insert(SampleRows());
    auto kinds = [&store](RowFilter filter) {
        std::vector<std::string> seen;
        store.Read(filter, [&seen](const MessageRow& row) { seen.push_back(row.kind); });
        return seen;
    };
    EXPECT_EQ(kinds({"10.0.0.8", std::nullopt}), (std::vector<std::string>{"reading", "reading"}));
    // The since bound is inclusive: row 3 lies exactly on 13:07:09 and is returned.
    EXPECT_EQ(kinds({std::nullopt, Utc("2024-03-05T13:07:09")}),
              (std::vector<std::string>{"time", "reading", "unknown-greeting", "reading"}));
    EXPECT_EQ(kinds({"10.0.0.8", Utc("2024-03-06")}), (std::vector<std::string>{"reading"}));
    EXPECT_TRUE(kinds({"10.0.0.9", std::nullopt}).empty());
    // The filter is bound, never spliced into the query.
    EXPECT_TRUE(kinds({"' OR 1=1 --", std::nullopt}).empty());
}

TEST_F(SqliteStoreTest, FiltersByUntilKindAndLabel) {
    SqliteStore store(path_);
    store.Insert(SampleRows());
    auto ids = [&store](RowFilter filter) {
        std::vector<std::int64_t> seen;
        store.Read(filter, [&seen](const MessageRow& row) { seen.push_back(row.id); });
        return seen;
    };
    using Ids = std::vector<std::int64_t>;
    RowFilter until;
    until.until = Utc("2024-03-05T13:07:09");  // before, not at
    EXPECT_EQ(ids(until), (Ids{1, 2}));
    RowFilter span;
    span.since = Utc("2024-03-05T13:07:08.5");
    // Row 2 at 08.500000 equals the lower bound and is kept; row 5 at 11.000000 equals the upper
    // bound and is left out.
    span.until = Utc("2024-03-05T13:07:11");
    EXPECT_EQ(ids(span), (Ids{2, 3, 4}));
    RowFilter kind;
    kind.kind = "reading";
    EXPECT_EQ(ids(kind), (Ids{4, 6}));
    kind.device = "10.0.0.7";
    EXPECT_TRUE(ids(kind).empty());
    RowFilter label;
    // Row 6 is a reading too, but has no label, so it does not match.
    label.label = "Thermometer";
    EXPECT_EQ(ids(label), (Ids{4}));
    label.kind = "reading";
    label.since = Utc("2024-03-05T13:07:10");
    EXPECT_EQ(ids(label), (Ids{4}));
    // The percent sign would match every value if the filter were applied as a LIKE pattern.
    for (const char* hostile : {"' OR 1=1 --", "reading' OR '1'='1", "%"}) {
        RowFilter bad;
        bad.kind = hostile;
        EXPECT_TRUE(ids(bad).empty()) << hostile;
        // Cleared so the label is tested alone; the kind left in place would already make the
        // result empty.
        bad.kind.reset();
        bad.label = hostile;
        EXPECT_TRUE(ids(bad).empty()) << hostile;
    }
}

TEST_F(SqliteStoreTest, ReadOnlyStoreRefusesInsertsAndMissingFiles) {
    { SqliteStore create(path_); }
    SqliteStore store(path_, MessageStore::Mode::kRead);
    EXPECT_THROW(store.Insert(SampleRows()), std::runtime_error);
    EXPECT_TRUE(store.ReadAll().empty());
    EXPECT_THROW(SqliteStore((dir_ / "missing.db").string(), MessageStore::Mode::kRead),
                 std::runtime_error);
}

TEST_F(SqliteStoreTest, BatchWriterWritesPendingRowsOnFlush) {
    SqliteStore store(path_);
    BatchWriter writer(store);
    for (const auto& row : SampleRows()) writer.Add(row);
    EXPECT_EQ(writer.Size(), 6u);
    // Added rows stay in the writer until the flush; six are not enough to trigger a write.
    EXPECT_TRUE(store.ReadAll().empty());
    EXPECT_EQ(writer.Flush().size(), 6u);
    EXPECT_EQ(writer.Size(), 0u);
    EXPECT_EQ(store.ReadAll().size(), 6u);
    // A second flush has nothing left to hand over, so no row is written twice.
    EXPECT_TRUE(writer.Flush().empty());
}

TEST_F(SqliteStoreTest, ExportRoundTripsInBothFormats) {
    SqliteStore store(path_);
    store.Insert(SampleRows());
    // Compared with what the store returns, not with the samples, because the exports carry the
    // assigned ids.
    const auto stored = store.ReadAll();
    std::ostringstream csv;
    EXPECT_EQ(ExportMessages(store, {}, ExportFormat::kCsv, csv), stored.size());
    EXPECT_EQ(testing::RowsFromCsv(csv.str()), stored);
    std::ostringstream jsonl;
    EXPECT_EQ(ExportMessages(store, {}, ExportFormat::kJsonl, jsonl), stored.size());
    EXPECT_EQ(testing::RowsFromJsonl(jsonl.str()), stored);
}

// Spilled rows read back as the export's JSON Lines, without ids; a second spill in the same
// second gets a name of its own instead of overwriting the first.
TEST_F(SqliteStoreTest, SpillFilesHoldTheRowsAndNeverOverwriteOneAnother) {
    const auto rows = SampleRows();
    const std::string prefix = (dir_ / "messages.db").string();
    SpillFile first(prefix);
    SpillFile second(prefix);
    EXPECT_EQ(first.Write({rows[0], rows[1]}), 2u);
    // A later write to the same object adds to its file: two rows and then four must read back as
    // all six.
    EXPECT_EQ(first.Write({rows[2], rows[3], rows[4], rows[5]}), 4u);
    EXPECT_EQ(second.Write({rows[5]}), 1u);
    ASSERT_FALSE(first.Path().empty());
    ASSERT_NE(first.Path(), second.Path());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(first.Path().rfind(prefix + ".spill-", 0), 0u) << first.Path();
    auto read = [this](const std::string& path) {
        return testing::RowsFromJsonl(dir_.Read(std::filesystem::path(path).filename().string()));
    };
    EXPECT_EQ(read(first.Path()), rows);
    EXPECT_EQ(read(second.Path()), std::vector<MessageRow>{rows[5]});

    // The parent folder does not exist. Write reports this by returning 0, with the system's
    // reason in Error, and does not throw.
    SpillFile nowhere((dir_ / "missing" / "messages.db").string());
    EXPECT_EQ(nowhere.Write(rows), 0u);
    EXPECT_NE(nowhere.Error().find("No such file or directory"), std::string::npos)
        << nowhere.Error();
}

// The first version's schema, as its server created it.
constexpr const char* kFirstSchema = R"sql(
CREATE TABLE messages (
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
    fault       TEXT
);
CREATE INDEX messages_by_time ON messages (received_at);
INSERT INTO messages (received_at, device, peer, channel, kind, label, value, raw, valid)
    VALUES ('2024-03-05T13:07:10.000000Z', '10.0.0.8', '10.0.0.8:40000', 2, 'reading',
            'Thermometer', 223, CAST('Thermometer223' AS BLOB), 1);
INSERT INTO messages (received_at, device, peer, channel, kind, raw, valid, fault)
    VALUES ('2024-03-05T13:07:11.000000Z', '10.0.0.8', '10.0.0.8:40000', NULL,
            'unknown-greeting', CAST('x' AS BLOB), 0, 'unknown greeting');
PRAGMA user_version=1;
)sql";

// Returns the column names in table order, joined by spaces. Without a messages table group_concat
// yields NULL, which the check below turns into an empty string.
std::string Columns(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT group_concat(name, ' ') FROM pragma_table_info('messages')", -1,
                       &s, nullptr);
    std::string columns;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) {
        columns = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return columns;
}

// A database of the first version: read as it is, without units; opened for writing it gets the
// two columns, keeps every row, and stores new rows with their units.
TEST_F(SqliteStoreTest, ADatabaseOfTheFirstVersionGetsTheUnitColumnsAndKeepsItsRows) {
    testing::ExecSql(path_, kFirstSchema);
    const std::string first =
        "id received_at device peer channel kind label value instant raw "
        "valid fault";
    // Guards the premise: the later checks mean nothing unless the table starts without the unit
    // columns.
    ASSERT_EQ(Columns(path_), first);
    std::vector<MessageRow> old;
    {
        SqliteStore reader(path_, MessageStore::Mode::kRead);
        EXPECT_FALSE(reader.HasUnits());
        old = reader.ReadAll();
        ASSERT_EQ(old.size(), 2u);
        EXPECT_EQ(old[0].value, 223);
        EXPECT_FALSE(old[0].scaled);
        EXPECT_FALSE(old[0].unit);
        const auto summary = Summarize(reader);
        ASSERT_EQ(summary.size(), 1u);
        // With no scale stored, the summary falls back to the plain value and says so.
        EXPECT_NE(FormatSummary(summary).find("Thermometer     223 (raw counts)"),
                  std::string::npos);
        std::ostringstream csv;
        ExportMessages(reader, {}, ExportFormat::kCsv, csv);
        EXPECT_EQ(testing::RowsFromCsv(csv.str()), old);
    }
    EXPECT_EQ(Columns(path_), first) << "reading changed the table";

    auto rows = SampleRows();
    {
        SqliteStore store(path_);
        store.Insert({rows[3]});
    }
    EXPECT_EQ(Columns(path_), first + " scaled unit");
    SqliteStore reader(path_, MessageStore::Mode::kRead);
    EXPECT_TRUE(reader.HasUnits());
    // Numbering goes on after the two rows already in the table.
    rows[3].id = 3;
    EXPECT_EQ(reader.ReadAll(), (std::vector<MessageRow>{old[0], old[1], rows[3]}));
    EXPECT_NE(FormatSummary(Summarize(reader)).find("Thermometer     65535 = 21090.3 °C"),
              std::string::npos)
        << FormatSummary(Summarize(reader));
    // A second open finds the columns in place.
    SqliteStore again(path_);
    EXPECT_EQ(Columns(path_), first + " scaled unit");
}

TEST_F(SqliteStoreTest, ATableWithOtherColumnsThanEitherVersionIsRefusedUnchanged) {
    const std::string extra =
        std::string(kFirstSchema) + "ALTER TABLE messages ADD COLUMN note TEXT;";
    // The second table has unit but not scaled, so it matches neither known layout; a partial
    // match must not be completed.
    for (const std::string& sql :
         {extra, std::string(kFirstSchema) + "ALTER TABLE messages ADD COLUMN unit TEXT;"}) {
        testsupport::TempDir dir;
        const std::string path = (dir / "other.db").string();
        testing::ExecSql(path, sql.c_str());
        const std::string before = Columns(path);
        try {
            // Caught by hand instead of with EXPECT_THROW because the message is checked as well.
            SqliteStore store(path);
            ADD_FAILURE() << "opened " << before;
        } catch (const StorageError& e) {
            EXPECT_NE(std::string(e.what()).find("holds a messages table of another program"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(Columns(path), before);
    }
}

TEST_F(SqliteStoreTest, DeleteBeforeTakesTheOldestRowsUpToTheLimit) {
    SqliteStore store(path_);
    store.Insert(SampleRows());
    const std::string cutoff = Utc("2024-03-05T13:07:10");  // before rows 4..6, not at
    // Rows 1 to 3 lie before the cutoff. With a limit of 2 the calls delete 2, then 1, then 0
    // rows, so a result below the limit means nothing older is left.
    EXPECT_EQ(store.DeleteBefore(cutoff, 2), 2u);
    std::vector<std::int64_t> ids;
    for (const auto& row : store.ReadAll()) ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5, 6}));
    EXPECT_EQ(store.DeleteBefore(cutoff, 2), 1u);
    EXPECT_EQ(store.DeleteBefore(cutoff, 2), 0u);
    EXPECT_EQ(store.ReadAll().size(), 3u);
    // Row 4 lies exactly on the cutoff and stays.
    EXPECT_EQ(store.ReadAll().front().receivedAt, "2024-03-05T13:07:10.000000Z");
    SqliteStore reader(path_, MessageStore::Mode::kRead);
    EXPECT_THROW(reader.DeleteBefore(cutoff, 1), StorageError);
}

}  // namespace
}  // namespace quorvel::server
