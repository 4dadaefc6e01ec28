// The storage behaviour every backend must share, as one table of cases run against SQLite and,
// when the server is built with libpq, against a real PostgreSQL server of the test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <tuple>

#include "TempDir.h"
#include "output/Export.h"
#include "output/Summary.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "PgServer.h"
#endif

namespace quorvel::server {
namespace {

using namespace std::string_literals;

MessageRow Row(std::string at, std::string peer, std::optional<int> channel, std::string kind,
               std::string raw) {
    MessageRow row;
    row.receivedAt = std::move(at);
    // Must come before peer is moved into the row on the next line; afterwards the parameter's
    // text can no longer be relied on.
    row.device = peer.substr(0, peer.rfind(':'));
    row.peer = std::move(peer);
    row.channel = channel;
    row.kind = std::move(kind);
    row.raw = std::move(raw);
    row.valid = true;
    return row;
}

// Every column set and unset; raw bytes that are not UTF-8 and that COPY, CSV and JSON must
// escape; texts with COPY's separators; instants at the edges of four-digit years.
std::vector<MessageRow> EveryColumnRows() {
    // Eleven rows, in ascending order of receivedAt. Keep that order: tests that compare row by
    // row or export text need the order of storing and the order of time to agree. The filter
    // cases and the partition test also have counts worked out from this list, so a row added here
    // changes them.
    std::vector<MessageRow> rows;
    rows.push_back(Row("2024-03-05T13:07:08.000001Z", "10.0.0.7:40000", 0, "greeting", "ZERO\n"));
    auto count = Row("2024-03-05T13:07:08.500000Z", "10.0.0.7:40000", 0, "count", "-2147483648");
    count.value = -2147483648LL;
    rows.push_back(count);
    // Five rows that differ only in instant. The raw text, 14:07:09 at +0100, is 13:07:09 UTC,
    // which is both the value 1709644029 and the first instant; the other four instants test the
    // column's range and don't follow from the raw text.
    for (const char* instant :
         {"2024-03-05T13:07:09Z", "0000-01-01T00:00:00Z", "-001-12-31T23:59:00Z",
          "9999-12-31T23:59:59Z", "10000-01-01T23:58:00Z"}) {
        auto time = Row("2024-03-05T13:07:09.000000Z", "10.0.0.7:40001", 1, "time",
                        "Tue, 05 Mar 2024 14:07:09 +0100");
        time.value = 1709644029;
        time.instant = instant;
        rows.push_back(time);
    }
    auto reading =
        Row("2024-03-05T13:07:10.999999Z", "10.0.0.8:40002", 2, "reading", "Thermometer65535");
    reading.label = "Thermometer";
    reading.value = 65535;
    // Calibrated: a value that needs all 17 digits to come back the same, a UTF-8 unit.
    reading.scaled = 0.1 + 0.2;
    reading.unit = "°C";
    rows.push_back(reading);
    // Same peer and same microsecond as the reading before it, so time alone can't order the two.
    // The value 0 must come back as 0 and not as null, and -1e-300 is far too small for single
    // precision, where it would turn into zero.
    auto percent =
        Row("2024-03-05T13:07:10.999999Z", "10.0.0.8:40002", 2, "reading", "Potentiometer0");
    percent.label = "Potentiometer";
    percent.value = 0;
    percent.scaled = -1e-300;
    percent.unit = "%";
    rows.push_back(percent);
    // The s suffix makes the literal a std::string of its full length; as a plain char pointer it
    // would end at the \0. The bytes c3 28 are not UTF-8, since c3 needs a continuation byte after
    // it and 28 is "(".
    auto bad = Row("2024-03-05T13:07:11.000000Z", "[fd00::8]:40003", std::nullopt,
                   "unknown-greeting", "a,\"b\"\r\n\t\\N\0\x01\x7f\x80\xc3\x28\xff\\"s);
    // Row would have left "[fd00::8]" here; the device is stored without brackets, and the filter
    // case for IPv6 looks for this form.
    bad.device = "fd00::8";
    bad.valid = false;
    bad.fault = "tab\there, back\\slash, \\N, newline\n, \"quoted\"";
    rows.push_back(bad);
    // Empty raw and empty label, which must come back as empty and not as null. It is the one row
    // on 2024-03-06, so the "since a date" case and the second day's partition each expect exactly
    // one row.
    auto empty = Row("2024-03-06T00:00:00.000000Z", "10.0.0.8:40002", 2, "reading", "");
    empty.label = "";
    empty.valid = false;
    empty.fault = "reading: unknown label";
    rows.push_back(empty);
    return rows;
}

// A backend: how to open a fresh database, one that cannot be reached, and how to put a table
// of another program where the messages table would be.
struct Backend {
    // Also becomes the suffix of the test names, so it must be unique and hold only letters,
    // digits and underscores.
    std::string name;
    std::function<std::string()> fresh;  // a --db value of a new, empty database
    std::string unreachable;
    std::function<void(const std::string& db)> makeForeignTable;
    // Gives the column names in table order, joined by commas, such as "id,body", so that a test
    // can compare the table's shape as one string.
    std::function<std::string(const std::string& db)> foreignColumns;  // for "left unchanged"
    std::function<void(const std::string& db, const std::string& sql)> exec;
    // A messages table of the version before scaled and unit, with one reading in it.
    std::string firstVersion;
    // Lets a test add scaled alone with the type this backend uses.
    std::string scaledType;  // the type of the column scaled
};

// Must list the columns in the order in which each firstVersion creates them, because
// foreignColumns reports them in table order.
constexpr const char* kFirstColumnNames =
    "id,received_at,device,peer,channel,kind,label,value,instant,raw,valid,fault";

// Runs while the test parameters are generated, before any test body. It only builds descriptions:
// databases are made when a test calls fresh, and PgServer::Shared() is reached only inside the
// lambdas.
std::vector<Backend> Backends() {
    // Static, because the lambdas outlive this call and use the folder and the counter without
    // capturing them. The counter gives each SQLite test its own file: store1.db, store2.db and so
    // on.
    static testsupport::TempDir dir;
    static int files = 0;
    std::vector<Backend> backends;
    // Opens its own connection for each call, apart from the store under test. The result is the
    // text of all columns of all rows run together, with null as nothing, so it suits queries that
    // give a single value. sqlite3_exec runs every statement in the string, which firstVersion
    // needs, being a table, an index and an insert in one.
    const auto sqliteExec = [](const std::string& db, const char* sql) {
        sqlite3* handle = nullptr;
        sqlite3_open(db.c_str(), &handle);
        std::string out;
        sqlite3_exec(
            handle, sql,
            [](void* text, int, char** values, char**) {
                *static_cast<std::string*>(text) += values[0] ? values[0] : "";
                // Zero tells sqlite3_exec to go on; any other value would abort the query.
                return 0;
            },
            &out, nullptr);
        sqlite3_close(handle);
        return out;
    };
    backends.push_back(Backend{
        "sqlite", [] { return (dir / ("store" + std::to_string(++files) + ".db")).string(); },
        "/nonexistent-folder/quorvel.db",
        [sqliteExec](const std::string& db) {
            sqliteExec(db, "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)");
        },
        [sqliteExec](const std::string& db) {
            return sqliteExec(db, "SELECT group_concat(name) FROM pragma_table_info('messages')");
        },
        [sqliteExec](const std::string& db, const std::string& sql) {
            sqliteExec(db, sql.c_str());
        },
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, device TEXT NOT "
        "NULL, peer TEXT NOT NULL, channel INTEGER, kind TEXT NOT NULL, label TEXT, value INTEGER, "
        "instant TEXT, raw BLOB NOT NULL, valid INTEGER NOT NULL, fault TEXT); "
        "CREATE INDEX messages_by_time ON messages (received_at); "
        "INSERT INTO messages (received_at, device, peer, channel, kind, label, value, raw, valid) "
        "VALUES ('2024-03-05T13:07:10.000000Z', '10.0.0.8', '10.0.0.8:40002', 2, 'reading', "
        "'Thermometer', 223, CAST('Thermometer223' AS BLOB), 1)",
        "REAL"});
#ifdef QUORVEL_HAVE_POSTGRESQL
    using testing::PgServer;
    backends.push_back(Backend{
        "postgresql", [] { return PgServer::Shared().NewDatabase(); },
        // A socket folder where no server listens.
        "postgresql://quorvel@/postgres?host=" + (dir / "no-server").string(),
        [](const std::string& db) {
            PgServer::Shared().Exec(db, "CREATE TABLE messages (id bigint, body text)");
        },
        [](const std::string& db) {
            // attnum > 0 leaves out PostgreSQL's system columns, and attisdropped those that were
            // dropped but keep their catalogue entry. Ordering by attnum gives the table order
            // that the expected strings have.
            return PgServer::Shared().Query(
                db,
                "SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE "
                "attrelid = 'messages'::regclass AND attnum > 0 AND NOT attisdropped");
        },
        [](const std::string& db, const std::string& sql) { PgServer::Shared().Exec(db, sql); },
        "CREATE TABLE messages (id bigint GENERATED ALWAYS AS IDENTITY, received_at "
        "timestamptz NOT NULL, device text NOT NULL, peer text NOT NULL, channel "
        "smallint, kind text NOT NULL, label text, value bigint, instant timestamptz, raw "
        "bytea NOT NULL, valid boolean NOT NULL, fault text); "
        "CREATE INDEX messages_by_time ON messages (received_at); "
        "INSERT INTO messages (received_at, device, peer, channel, kind, label, value, "
        "raw, valid) VALUES ('2024-03-05T13:07:10Z', '10.0.0.8', '10.0.0.8:40002', 2, "
        "'reading', 'Thermometer', 223, convert_to('Thermometer223', 'UTF8'), true)",
        "double precision"});
#endif
    return backends;
}

class StoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    // GoogleTest makes a new fixture object for each test, so each test starts with a database of
    // its own. For SQLite this is only a path; the file appears when something first opens it.
    std::string db_ = GetParam().fresh();
};

// Rows as read, with the ids the database gave them checked and then cleared.
std::vector<MessageRow> WithoutIds(std::vector<MessageRow> rows) {
    // Starts at 0, which the first id can't equal, being greater than 0. Only neighbours are
    // compared, so this catches a repeated id in a row but doesn't prove that all ids differ.
    std::int64_t last = 0;
    for (MessageRow& row : rows) {
        EXPECT_GT(row.id, 0);
        EXPECT_NE(row.id, last);
        last = row.id;
        // Rows made by Row never got an id, so clearing it lets whole rows be compared with ==.
        row.id = 0;
    }
    return rows;
}

TEST_P(StoreTest, EveryColumnRoundTripsThroughAnotherConnection) {
    const auto rows = EveryColumnRows();
    // The store is a temporary, gone at the end of this statement. What the reader finds below
    // must therefore come from the database and not from anything the writer still held.
    OpenStore(db_)->Insert(rows);
    const auto reader = OpenStore(db_, MessageStore::Mode::kRead);
    const auto read = WithoutIds(reader->ReadAll());
    // ASSERT and not EXPECT: the loop indexes read by the positions of rows and must not run past
    // its end.
    ASSERT_EQ(read.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(read[i], rows[i]) << "row " << i << " raw " << read[i].raw << " instant "
                                    << read[i].instant.value_or("null");
    }
}

TEST_P(StoreTest, RowsOfEachConnectionKeepTheirOrderAcrossBatches) {
    // Three connections interleaved, several rows of one connection in the same microsecond.
    const auto store = OpenStore(db_);
    std::vector<MessageRow> sent;
    for (int batch = 0; batch < 5; ++batch) {
        std::vector<MessageRow> rows;
        for (int i = 0; i < 300; ++i) {
            const int n = batch * 300 + i;
            char at[40];
            // Seven successive n share one microsecond, except where the second turns at n = 1000.
            // For n = 7 to 13 the time is 13:07:00.000010 and the peers are 1, 2, 0, 1, 2, 0, 1,
            // so one peer has up to three rows that time can't tell apart. Times never go
            // backwards over the 1500 rows.
            std::snprintf(at, sizeof at, "2024-03-05T13:07:%02d.%06dZ", n / 1000, (n / 7) * 10);
            auto row = Row(at, "10.0.0." + std::to_string(n % 3) + ":4000" + std::to_string(n % 3),
                           0, "count", std::to_string(n));
            row.value = n;
            rows.push_back(row);
        }
        store->Insert(rows);
        sent.insert(sent.end(), rows.begin(), rows.end());
    }
    const auto read = WithoutIds(store->ReadAll());
    ASSERT_EQ(read.size(), sent.size());
    // Order is checked within each peer only; how rows of different connections interleave is left
    // open.
    for (const std::string peer : {"10.0.0.0:40000", "10.0.0.1:40001", "10.0.0.2:40002"}) {
        std::vector<std::int64_t> want, got;
        for (const auto& r : sent) {
            if (r.peer == peer) want.push_back(*r.value);
        }
        for (const auto& r : read) {
            if (r.peer == peer) got.push_back(*r.value);
        }
        EXPECT_EQ(got, want) << peer;
    }
}

TEST_P(StoreTest, FiltersByDeviceAndSince) {
    OpenStore(db_)->Insert(EveryColumnRows());
    const auto store = OpenStore(db_, MessageStore::Mode::kRead);
    struct Case {
        const char* what;
        RowFilter filter;
        std::size_t rows;
    };
    // The filter's fields are, in order, device, since, until, kind and label. Since is inclusive:
    // 10.999999 takes both readings of that microsecond, the invalid row at 11.000000 and the row
    // of the next day, which makes 4. Until is exclusive: from 09 to 11 there are five times and
    // two readings, 7, without the row at 11.000000. An empty label is a filter of its own and
    // matches the one row whose label is "", not the eight whose label is null.
    const Case cases[] = {
        {"no filter", {}, 11},
        {"one device", {"10.0.0.8", std::nullopt}, 3},
        {"an IPv6 device", {"fd00::8", std::nullopt}, 1},
        {"no such device", {"10.0.0.9", std::nullopt}, 0},
        {"since a date", {std::nullopt, "2024-03-06T00:00:00"}, 1},
        {"since, inclusive to the microsecond", {std::nullopt, "2024-03-05T13:07:10.999999"}, 4},
        {"since, a microsecond later", {std::nullopt, "2024-03-05T13:07:11.000001"}, 1},
        {"device and since", {"10.0.0.7", "2024-03-05T13:07:08.5"}, 6},
        {"until, exclusive", {std::nullopt, std::nullopt, "2024-03-05T13:07:09"}, 2},
        {"since and until", {std::nullopt, "2024-03-05T13:07:09", "2024-03-05T13:07:11"}, 7},
        {"one kind", {std::nullopt, std::nullopt, std::nullopt, "time"}, 5},
        {"kind and label", {std::nullopt, std::nullopt, std::nullopt, "reading", "Thermometer"}, 1},
        {"an empty label", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store->ReadAll(c.filter).size(), c.rows) << c.what;
    }
}

TEST_P(StoreTest, RefusesAMessagesTableOfAnotherProgramAndLeavesItUnchanged) {
    // Made before the store is ever opened, so that OpenStore meets a table named messages with
    // foreign columns.
    GetParam().makeForeignTable(db_);
    try {
        OpenStore(db_);
        // FAIL leaves the test at once, so the columns are compared only after a refusal. The try
        // block, in place of EXPECT_THROW, gives access to the message.
        FAIL() << "opened";
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("another program"), std::string::npos) << e.what();
    }
    EXPECT_EQ(GetParam().foreignColumns(db_), "id,body");
}

// Read as it is, without units; opened for writing (or by prune) it gets the two columns, keeps
// its rows and stores new ones with their units.
TEST_P(StoreTest, ATableOfTheFirstVersionGetsScaledAndUnit) {
    const Backend& backend = GetParam();
    backend.exec(db_, backend.firstVersion);
    // The row that firstVersion inserts, as it should be read: scaled and unit stay unset, since
    // the old table has no such columns.
    MessageRow old =
        Row("2024-03-05T13:07:10.000000Z", "10.0.0.8:40002", 2, "reading", "Thermometer223");
    old.label = "Thermometer";
    old.value = 223;
    {
        // The inner block closes this reader before the table is changed further down.
        const auto reader = OpenStore(db_, MessageStore::Mode::kRead);
        EXPECT_FALSE(reader->HasUnits());
        EXPECT_EQ(WithoutIds(reader->ReadAll()), std::vector<MessageRow>{old});
        std::ostringstream csv;
        EXPECT_EQ(ExportMessages(*reader, {}, ExportFormat::kCsv, csv), 1u);
        // Without units the summary falls back to the stored count, 223, and says that it is raw.
        EXPECT_NE(FormatSummary(Summarize(*reader)).find("223 (raw counts)"), std::string::npos);
    }
    EXPECT_EQ(backend.foreignColumns(db_), kFirstColumnNames) << "reading changed the table";

    const auto rows = EveryColumnRows();
    // Opening in this mode adds the columns, and the insert right after it proves that they take
    // values.
    OpenStore(db_, MessageStore::Mode::kUpdate)->Insert(rows);
    EXPECT_EQ(backend.foreignColumns(db_), kFirstColumnNames + ",scaled,unit"s);
    // The next start finds the columns in place.
    OpenStore(db_);
    const auto reader = OpenStore(db_, MessageStore::Mode::kRead);
    EXPECT_TRUE(reader->HasUnits());
    // The old row was stored first, but its time, 13:07:10.000000, falls after the five time rows
    // and before the readings. Order of storing and order of time therefore differ here, unlike in
    // the other tests.
    std::vector<MessageRow> want{old};
    want.insert(want.end(), rows.begin(), rows.end());
    std::vector<MessageRow> got = WithoutIds(reader->ReadAll());
    // PostgreSQL reads in the order of received_at: compare as sets.
    const auto byTimeAndRaw = [](const MessageRow& a, const MessageRow& b) {
        return std::tie(a.receivedAt, a.raw) < std::tie(b.receivedAt, b.raw);
    };
    std::sort(want.begin(), want.end(), byTimeAndRaw);
    std::sort(got.begin(), got.end(), byTimeAndRaw);
    EXPECT_EQ(got, want);
}

// Exactly the columns of one version or the other: half a migration is someone else's table.
TEST_P(StoreTest, RefusesAFirstVersionTableWithOnlyScaledAdded) {
    const Backend& backend = GetParam();
    backend.exec(db_, backend.firstVersion);
    // Adds one of the two missing columns, so the table has thirteen columns where the first
    // version has twelve and the current one fourteen.
    backend.exec(db_, "ALTER TABLE messages ADD COLUMN scaled " + backend.scaledType);
    try {
        OpenStore(db_);
        FAIL() << "opened";
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("another program"), std::string::npos) << e.what();
    }
    // The refusal must come before any change: unit was not added and scaled was not removed.
    EXPECT_EQ(backend.foreignColumns(db_), kFirstColumnNames + ",scaled"s);
}

// The oldest first, at most limit at a time, strictly before the time, whatever order the rows
// were stored in; a store opened for reading deletes nothing.
TEST_P(StoreTest, DeleteBeforeTakesTheOldestRowsUpToTheLimit) {
    // In order of time these are 10.000000, 11.000000, 11.999999, 12.000000 and 13.000000. They
    // are stored out of order so that deleting by id would take the wrong rows.
    const char* const stored[] = {"2024-03-05T13:07:11.999999Z", "2024-03-05T13:07:13.000000Z",
                                  "2024-03-05T13:07:10.000000Z", "2024-03-05T13:07:12.000000Z",
                                  "2024-03-05T13:07:11.000000Z"};
    std::vector<MessageRow> rows;
    for (const char* at : stored) {
        rows.push_back(Row(at, "10.0.0.7:40000", 0, "count", at));
        rows.back().value = 1;
    }
    const auto store = OpenStore(db_);
    store->Insert(rows);
    const std::string cutoff = "2024-03-05T13:07:12.000000Z";
    // Reads the store afresh on each call and sorts, so the checks don't depend on the order in
    // which a backend returns rows.
    const auto times = [&store] {
        std::vector<std::string> out;
        for (const MessageRow& row : store->ReadAll()) out.push_back(row.receivedAt);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Three rows lie before the cutoff and the limit is 2, so 10.000000 and 11.000000 go and
    // 11.999999 stays for the next call.
    EXPECT_EQ(store->DeleteBefore(cutoff, 2), 2u);
    EXPECT_EQ(times(), (std::vector<std::string>{"2024-03-05T13:07:11.999999Z",
                                                 "2024-03-05T13:07:12.000000Z",
                                                 "2024-03-05T13:07:13.000000Z"}));
    // Takes the last row before the cutoff; the call after it finds none and returns 0. The row at
    // exactly 12.000000 stays, as the cutoff itself is excluded.
    EXPECT_EQ(store->DeleteBefore(cutoff, 2), 1u);
    EXPECT_EQ(store->DeleteBefore(cutoff, 2), 0u);
    EXPECT_EQ(times(), (std::vector<std::string>{"2024-03-05T13:07:12.000000Z",
                                                 "2024-03-05T13:07:13.000000Z"}));
    const auto reader = OpenStore(db_, MessageStore::Mode::kRead);
    try {
        reader->DeleteBefore("2024-03-06T00:00:00.000000Z", 10);
        FAIL() << "deleted";
    } catch (const StorageError& e) {
        // The same SQLite result code is expected of both backends, PostgreSQL included.
        EXPECT_EQ(e.Code(), SQLITE_READONLY) << e.what();
    }
    EXPECT_EQ(times().size(), 2u);
}

TEST_P(StoreTest, RefusesADatabaseItCannotReach) {
    // Writing is tried as well because SQLite then creates a missing file; it doesn't create the
    // missing folder, so the open must still fail.
    for (const auto mode : {MessageStore::Mode::kWrite, MessageStore::Mode::kRead}) {
        EXPECT_THROW(OpenStore(GetParam().unreachable, mode), StorageError);
    }
}

TEST_P(StoreTest, ExportIsTheSameOnEveryBackend) {
    // The reference is SQLite's export of the same rows, with the same ids 1, 2, ...
    testsupport::TempDir dir;
    const std::string reference = (dir / "reference.db").string();
    const auto rows = EveryColumnRows();
    // Goes to SqliteStore directly, without OpenStore's choice of backend. The temporary is closed
    // before the file is opened again for reading.
    SqliteStore(reference).Insert(rows);
    OpenStore(db_)->Insert(rows);
    for (const auto format : {ExportFormat::kCsv, ExportFormat::kJsonl}) {
        std::ostringstream want, got;
        ExportMessages(*OpenStore(reference, MessageStore::Mode::kRead), {}, format, want);
        // Both stores are read with an empty filter and their whole output is compared, so ids,
        // row order, escaping and number formatting must all agree to the byte.
        EXPECT_EQ(ExportMessages(*OpenStore(db_, MessageStore::Mode::kRead), {}, format, got),
                  rows.size());
        EXPECT_EQ(got.str(), want.str());
    }
}

TEST_P(StoreTest, SummaryIsTheSameOnEveryBackend) {
    testsupport::TempDir dir;
    const std::string reference = (dir / "reference.db").string();
    auto rows = EveryColumnRows();
    // A later count and reading of the same device, so that "latest" has a choice.
    auto count = Row("2024-03-07T00:00:00.000000Z", "10.0.0.7:40000", 0, "count", "5");
    count.value = 5;
    rows.push_back(count);
    SqliteStore(reference).Insert(rows);
    OpenStore(db_)->Insert(rows);
    const std::string want =
        FormatSummary(Summarize(*OpenStore(reference, MessageStore::Mode::kRead)));
    // Guards against two summaries that agree only because both are empty.
    EXPECT_NE(want.find("10.0.0.7"), std::string::npos) << want;
    EXPECT_EQ(FormatSummary(Summarize(*OpenStore(db_, MessageStore::Mode::kRead))), want);
}

// Every TEST_P above runs once for each backend. The lambda names the runs, so a failure reads as
// ".../postgresql" and not as an index.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(Backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param.name;
                         });

#ifdef QUORVEL_HAVE_POSTGRESQL
TEST(PgStoreTest, ABatchThatFailsStoresNoneAndTheConnectionGoesOn) {
    const std::string db = testing::PgServer::Shared().NewDatabase();
    const auto store = OpenStore(db);
    auto rows = EveryColumnRows();
    auto broken = rows;
    // Index 3 is the second of the time rows. Three good rows come before it and seven after, so a
    // batch stored in part would show up in the next read.
    broken[3].instant = "not a time";
    EXPECT_THROW(store->Insert(broken), StorageError);
    EXPECT_TRUE(store->ReadAll().empty());
    // The same store object is used again: the failed batch must not leave its connection in a
    // broken state.
    store->Insert(rows);
    EXPECT_EQ(store->ReadAll().size(), rows.size());
}

TEST(PgStoreTest, StoresIntoATablePartitionedByDay) {
    // The retention layout of docs/scaling.md, made before the server's first start.
    auto& pg = testing::PgServer::Shared();
    const std::string db = pg.NewDatabase();
    // Has the first version's columns, so opening the store also has to add scaled and unit to a
    // partitioned table; the comparison of whole rows below would fail without them.
    pg.Exec(db,
            "CREATE TABLE messages (id bigint GENERATED ALWAYS AS IDENTITY, received_at "
            "timestamptz NOT NULL, device text NOT NULL, peer text NOT NULL, channel smallint, "
            "kind text NOT NULL, label text, value bigint, instant timestamptz, raw bytea NOT "
            "NULL, valid boolean NOT NULL, fault text) PARTITION BY RANGE (received_at)");
    // A range includes its FROM and excludes its TO, so neighbouring days can share a bound
    // without overlapping.
    pg.Exec(db,
            "CREATE TABLE messages_20240305 PARTITION OF messages FOR VALUES FROM ('2024-03-05') "
            "TO ('2024-03-06')");
    pg.Exec(db,
            "CREATE TABLE messages_20240306 PARTITION OF messages FOR VALUES FROM ('2024-03-06') "
            "TO ('2024-03-07')");
    const auto rows = EveryColumnRows();
    const auto store = OpenStore(db);
    store->Insert(rows);
    EXPECT_EQ(WithoutIds(store->ReadAll()), rows);
    // The row at exactly 2024-03-06T00:00:00 belongs to the second day; the other ten are in the
    // first.
    EXPECT_EQ(pg.Query(db, "SELECT count(*) FROM messages_20240306"), "1");
    // Every partition carries the server's index.
    EXPECT_EQ(pg.Query(db, "SELECT count(*) FROM pg_indexes WHERE tablename LIKE 'messages_2%'"),
              "2");
    // Dropping a partition removes its ten rows at once. The store stays open over it and must go
    // on reading what is left.
    pg.Exec(db, "DROP TABLE messages_20240305");
    EXPECT_EQ(store->ReadAll().size(), 1u);
}

TEST(PgStoreTest, TakesATableWhoseIdsComeFromASequence) {
    // The layout for engines without identity columns on distributed tables.
    auto& pg = testing::PgServer::Shared();
    const std::string db = pg.NewDatabase();
    // bigserial is a bigint whose default comes from a sequence. It isn't an identity column, so
    // the store has to accept either source of ids.
    pg.Exec(db,
            "CREATE TABLE messages (id bigserial, received_at timestamptz NOT NULL, device text "
            "NOT NULL, peer text NOT NULL, channel smallint, kind text NOT NULL, label text, "
            "value bigint, instant timestamptz, raw bytea NOT NULL, valid boolean NOT NULL, "
            "fault text)");
    const auto rows = EveryColumnRows();
    OpenStore(db)->Insert(rows);
    EXPECT_EQ(WithoutIds(OpenStore(db, MessageStore::Mode::kRead)->ReadAll()), rows);
}

// A Unix socket in front of a PostgreSQL server that passes everything, except that it breaks
// the connection in place of passing on the answer to the first COPY: the batch is committed
// and the client never hears of it.
class CopyAnswerBreaker {
  public:
    // When the host is a folder, libpq looks in it for a socket named .s.PGSQL. and the port, 5432
    // by default. The breaker listens under that name in its own folder, so a client needs only a
    // different host value to go through it.
    CopyAnswerBreaker(const std::string& serverFolder, const std::string& folder)
        : server_(serverFolder + "/.s.PGSQL.5432"), listener_(Listen(folder + "/.s.PGSQL.5432")) {
        // Started in the body, when all members exist, since the thread uses the mutex and the two
        // vectors at once.
        accepter_ = std::thread([this] { Accept(); });
    }
    // The order matters. Shutting the listener down wakes accept4, and once the accepter is joined
    // no socket or thread can be added. Shutting the sockets down then ends the blocked reads, so
    // the passing threads can be joined. Descriptors are closed only after that, because a number
    // closed earlier could be reused while a thread still reads from it.
    ~CopyAnswerBreaker() {
        shutdown(listener_, SHUT_RDWR);
        accepter_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        // Runs without the lock: the accepter, the only other user of threads_, has ended.
        for (auto& t : threads_) t.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int fd : fds_) close(fd);
        close(listener_);
    }
    bool Broke() const { return broke_; }

  private:
    static sockaddr_un Address(const std::string& path) {
        // Zeroed first, because std::string::copy adds no terminator; with one byte held back, the
        // path always ends in a zero.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        return a;
    }
    static int Listen(const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un a = Address(path);
        // bind creates the socket file. Listening starts before the constructor returns, so a
        // client may connect as soon as the breaker exists.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        return fd;
    }
    void Accept() {
        for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // The way out of the loop: accept4 fails once the destructor has shut the listener
            // down.
            if (client < 0) return;
            // Each client gets a server connection of its own, so a client that reconnects after
            // the break starts a new session.
            const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un a = Address(server_);
            connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            std::lock_guard<std::mutex> lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            threads_.emplace_back([client, server] { Pass(client, server); });
            threads_.emplace_back([this, client, server] { Answers(server, client); });
        }
    }
    // Sends, never writes: the other thread may have shut the connection down (the break),
    // and a write into it would end the test by SIGPIPE.
    static void Pass(int from, int to) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(from, buffer, sizeof buffer)) > 0) {
            if (send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        // Closes only the sending half: the client has finished, but answers may still be on their
        // way back through the other thread.
        shutdown(to, SHUT_WR);
    }
    // The server's side: whole messages (a type byte and a 32-bit length), so that the COPY's
    // CommandComplete ("C", "COPY n") can be held back.
    void Answers(int from, int to) {
        // Bytes read but not yet passed on. One read may hold several messages or end inside one,
        // so the unfinished tail waits here for the next read.
        std::string pending;
        char buffer[65536];
        ssize_t n;
        while ((n = read(from, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t whole = 0;
            while (pending.size() - whole >= 5) {
                const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + whole);
                // The length is big-endian and counts itself but not the type byte, hence the 1.
                // For "COPY 11" it is 4 + 7 + 1 for the closing zero, 12, so the message takes 13
                // bytes. Framing holds from the first byte because libpq doesn't negotiate SSL on
                // a Unix socket; that answer would be a single byte without a length.
                const std::size_t length = 1 + (std::size_t{p[1]} << 24 | std::size_t{p[2]} << 16 |
                                                std::size_t{p[3]} << 8 | p[4]);
                if (pending.size() - whole < length) break;
                // Other commands end with a "C" message too, so the tag is compared as well. Once
                // broke_ is set, later COPY answers pass, which lets the retry succeed.
                if (p[0] == 'C' && pending.compare(whole + 5, 5, "COPY ") == 0 && !broke_) {
                    // Set before the shutdown, so that a client that has noticed the break will
                    // also find Broke() true.
                    broke_ = true;
                    shutdown(to, SHUT_RDWR);
                    shutdown(from, SHUT_RDWR);
                    // Messages read together with the answer and still pending are dropped along
                    // with it.
                    return;
                }
                whole += length;
            }
            if (whole > 0 &&
                send(to, pending.data(), whole, MSG_NOSIGNAL) != static_cast<ssize_t>(whole))
                break;
            pending.erase(0, whole);
        }
        shutdown(to, SHUT_WR);
    }

    std::string server_;
    int listener_;
    // Atomic because the Answers threads set it while the test's thread reads it.
    std::atomic<bool> broke_{false};
    // Guards fds_ and threads_ while the accepter may still be adding to them.
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread accepter_;
};

TEST(PgStoreTest, ABatchCommittedAsTheConnectionBrokeIsNotStoredTwice) {
    auto& pg = testing::PgServer::Shared();
    const std::string db = pg.NewDatabase();
    testsupport::TempDir folder;
    // Declared before the store, so it is destroyed after it: the client's connection is closed
    // before the sockets it runs over.
    CopyAnswerBreaker breaker(pg.Folder(), folder.Path().string());
    // The same database, through the breaker's socket folder.
    const std::size_t at = db.find("@/") + 2;
    // The database name is what stands between "@/" and "?" in the URI.
    const std::string name = db.substr(at, db.find('?') - at);
    const auto store =
        OpenStore("postgresql://quorvel@/" + name + "?host=" + folder.Path().string());
    const auto rows = EveryColumnRows();
    // The insert must report failure although its rows are in the table: the client can't know
    // that they were committed.
    EXPECT_THROW(store->Insert(rows), StorageError);
    ASSERT_TRUE(breaker.Broke());
    // The writer tries the same batch again.
    store->Insert(rows);
    // Asked through the server directly and not through the breaker. Eleven rows and not 22 show
    // that the repeated batch was recognised.
    EXPECT_EQ(pg.Query(db, "SELECT count(*) FROM messages"), std::to_string(rows.size()));
    // A later batch with equal rows is stored as usual.
    store->Insert(rows);
    // Now 22: rows that merely equal stored ones are kept, so the check applies to a retry after a
    // failure and not to content in general.
    EXPECT_EQ(pg.Query(db, "SELECT count(*) FROM messages"), std::to_string(2 * rows.size()));
}

TEST(PgStoreTest, DescribesTheDatabaseWithoutItsPassword) {
    // Appended with "&", which relies on Uri() already having a query part.
    const std::string db = testing::PgServer::Shared().Uri() + "&password=hunter2";
    const auto store = OpenStore(db);
    EXPECT_EQ(store->Describe().find("hunter2"), std::string::npos) << store->Describe();
    // The user is still named, so the check above can't pass merely because the description is
    // empty.
    EXPECT_NE(store->Describe().find("quorvel@"), std::string::npos) << store->Describe();
}
#endif

}  // namespace
}  // namespace quorvel::server
