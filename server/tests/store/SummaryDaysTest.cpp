// Summaries whose detail is gone, folded a day at a time: the codec, the folding, and both
// backends giving the same counts and the same plain-SQL sums before and after.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <sstream>

#include "TempDir.h"
#include "common/TimeBound.h"
#include "output/Export.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"
#include "store/SummaryDays.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "PgServer.h"
#endif

namespace quorvel::server {
namespace {

constexpr std::int64_t kMidnight = 1798761600000000;  // 2027-01-01T00:00:00Z

TEST(SummaryDaysTest, MinutesRoundTripAndDamageIsRefused) {
    struct Case {
        const char* name;
        int minutes;
        int every;  // minutes from one to the next
        char format;
    };
    for (const Case& c : {Case{"a whole day", 1440, 1, 1}, Case{"one minute", 1, 1, 0},
                          Case{"gaps, the last minute of the day", 9, 179, 1}}) {
        std::vector<MinuteSummary> minutes;
        for (int i = 0; i < c.minutes; ++i) {
            const std::int64_t count = 300 - i % 3;
            const std::int64_t low = -20 + i % 7;
            minutes.push_back({kMidnight + std::int64_t{i} * c.every * kMicrosPerMinute, count, low,
                               low + 40 + i % 5, count * (low + 20) + i});
        }
        const std::string payload = EncodeMinutes(kMidnight, minutes);
        EXPECT_EQ(payload[0], c.format) << c.name;
        const auto back = DecodeMinutes(kMidnight, payload);
        ASSERT_EQ(back.size(), minutes.size()) << c.name;
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].minute, minutes[i].minute) << c.name << ' ' << i;
            EXPECT_EQ(back[i].count, minutes[i].count) << c.name << ' ' << i;
            EXPECT_EQ(back[i].minValue, minutes[i].minValue) << c.name << ' ' << i;
            EXPECT_EQ(back[i].maxValue, minutes[i].maxValue) << c.name << ' ' << i;
            EXPECT_EQ(back[i].sumValue, minutes[i].sumValue) << c.name << ' ' << i;
        }
        if (c.format == 1) {
            std::string damaged = payload;
            damaged[damaged.size() / 2] ^= 0x55;
            EXPECT_THROW(DecodeMinutes(kMidnight, damaged), std::runtime_error) << c.name;
        }
        // Short of the last minute's fields.
        EXPECT_THROW(DecodeMinutes(kMidnight, payload.substr(0, 1) + std::string(4, '\x02')),
                     std::runtime_error);
    }
    // A whole day of like minutes takes a few bytes a minute.
    std::vector<MinuteSummary> day;
    for (int i = 0; i < 1440; ++i) {
        day.push_back({kMidnight + i * kMicrosPerMinute, 300, 215 + i / 200, 231 + i / 200,
                       300 * 223 + i * 7 % 300});
    }
    EXPECT_LT(EncodeMinutes(kMidnight, day).size(), 3u * 1440);
    EXPECT_THROW(DecodeMinutes(kMidnight, "\x05"), std::runtime_error);
    EXPECT_THROW(DecodeMinutes(kMidnight, ""), std::runtime_error);
}

SummaryChunk Chunk(std::int64_t id, const std::string& peer, const std::string& label,
                   std::int64_t first, std::int64_t count, std::int64_t low, std::int64_t high,
                   std::int64_t sum) {
    SummaryChunk c;
    c.id = id;
    c.key.device = "10.0.0.1";
    c.key.peer = peer;
    c.key.channel = 2;
    c.key.kind = "reading";
    c.key.label = label;
    c.summary.count = count;
    c.summary.firstMicros = first;
    c.summary.lastMicros = first + 50'000'000;
    c.summary.minValue = low;
    c.summary.maxValue = high;
    c.summary.sumValue = sum;
    return c;
}

// Chunks of two connections in one minute make one minute; a day ends at midnight UTC; a
// calibration and a label each make rows of their own; a stored row takes more minutes.
TEST(SummaryDaysTest, FoldingMergesMinutesAndKeepsDaysKeysAndStoredRowsApart) {
    const std::int64_t late = kMidnight - 2 * kMicrosPerMinute + 3'000'000;
    std::vector<SummaryChunk> chunks = {
        Chunk(1, "10.0.0.1:4002", "Thermometer", late, 10, 5, 9, 70),
        Chunk(2, "10.0.0.1:4102", "Thermometer", late + 20'000'000, 5, 2, 8, 25),
        Chunk(3, "10.0.0.1:4002", "Thermometer", kMidnight + 1'000'000, 4, 1, 3, 8),
        Chunk(4, "10.0.0.1:4002", "Potentiometer", kMidnight + 1'000'000, 2, 100, 200, 300),
        Chunk(5, "10.0.0.1:4002", "Thermometer", kMidnight + 61'000'000, 3, 6, 6, 18),
    };
    chunks.back().key.unit = "°C";
    chunks.back().key.scale = 0.5;
    chunks.back().key.offset = -10;
    chunks.back().summary.minScaled = -7;
    chunks.back().summary.maxScaled = -7;
    chunks.back().summary.sumScaled = -21;
    // The night before holds one minute already.
    DayRow stored;
    stored.id = 77;
    stored.key = DayKeyOf(chunks[0].key);
    stored.day = kMidnight - kMicrosPerDay;
    stored.firstMicros = kMidnight - 600'000'000;
    stored.lastMicros = kMidnight - 550'000'000;
    stored.totals.count = 1;
    stored.totals.minValue = stored.totals.maxValue = stored.totals.sumValue = 50;
    stored.minutes = {{kMidnight - 10 * kMicrosPerMinute, 1, 50, 50, 50}};
    int loads = 0;
    const auto rows = FoldChunks(chunks, [&](const DayKey& key, std::int64_t day) {
        ++loads;
        return key == stored.key && day == stored.day ? std::optional<DayRow>(stored)
                                                      : std::nullopt;
    });
    EXPECT_EQ(loads, 4);  // once a row
    ASSERT_EQ(rows.size(), 4u);
    const auto find = [&](const std::string& label, std::int64_t day, bool unit) {
        for (const DayRow& row : rows) {
            if (row.key.label == label && row.day == day && row.key.unit.has_value() == unit) {
                return row;
            }
        }
        ADD_FAILURE() << label << ' ' << day;
        return DayRow{};
    };
    const DayRow night = find("Thermometer", kMidnight - kMicrosPerDay, false);
    EXPECT_EQ(night.id, 77);
    ASSERT_EQ(night.minutes.size(), 2u);
    EXPECT_EQ(night.minutes[1].minute, kMidnight - 2 * kMicrosPerMinute);
    EXPECT_EQ(night.minutes[1].count, 15);
    EXPECT_EQ(night.minutes[1].minValue, 2);
    EXPECT_EQ(night.minutes[1].maxValue, 9);
    EXPECT_EQ(night.minutes[1].sumValue, 95);
    EXPECT_EQ(night.totals.count, 16);
    EXPECT_EQ(night.totals.minValue, 2);
    EXPECT_EQ(night.totals.maxValue, 50);
    EXPECT_EQ(night.totals.sumValue, 145);
    EXPECT_EQ(night.firstMicros, stored.firstMicros);
    EXPECT_EQ(night.lastMicros, late + 20'000'000 + 50'000'000);

    const DayRow morning = find("Thermometer", kMidnight, false);
    EXPECT_FALSE(morning.id);
    ASSERT_EQ(morning.minutes.size(), 1u);
    EXPECT_EQ(morning.minutes[0].minute, kMidnight);
    EXPECT_EQ(find("Potentiometer", kMidnight, false).totals.sumValue, 300);
    const DayRow calibrated = find("Thermometer", kMidnight, true);
    EXPECT_EQ(calibrated.totals.sumScaled, -21);
    // A minute's scaled summary from its values and the day's calibration, the extremes in the
    // order of the sign.
    DayKey negative = calibrated.key;
    negative.scale = -0.5;
    const ChunkSummary sum = SummarizeMinute(negative, {kMidnight, 2, 4, 10, 14});
    EXPECT_EQ(*sum.minScaled, -15);
    EXPECT_EQ(*sum.maxScaled, -12);
    EXPECT_EQ(*sum.sumScaled, -27);
}

bool IsPostgres(const std::string& db) { return db.rfind("postgres", 0) == 0; }

testsupport::TempDir& Dir() {
    static testsupport::TempDir dir;
    return dir;
}

// The first column of the first row of a query on either backend.
std::string QueryText(const std::string& db, const std::string& sql) {
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (IsPostgres(db)) return testing::PgServer::Shared().Query(db, sql);
#endif
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(raw) << " in " << sql;
        return "";
    }
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
}

void Exec(const std::string& db, const std::string& sql) {
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (IsPostgres(db)) return testing::PgServer::Shared().Exec(db, sql);
#endif
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

MessageRow Reading(std::int64_t id, std::int64_t micros, const std::string& peer,
                   const std::string& label, int value) {
    MessageRow row;
    row.id = id;
    row.receivedAt = FormatUtcMicros(micros);
    row.device = peer.substr(0, peer.rfind(':'));
    row.peer = peer;
    row.channel = 2;
    row.kind = "reading";
    row.label = label;
    row.value = value;
    row.raw = label + std::to_string(value);
    row.valid = true;
    return row;
}

// Two Pis' readings for six minutes across midnight, a reconnection in the middle.
std::vector<MessageRow> AcrossMidnight() {
    std::vector<MessageRow> rows;
    std::int64_t id = 0;
    for (std::int64_t at = kMidnight - 3 * kMicrosPerMinute; at < kMidnight + 3 * kMicrosPerMinute;
         at += 400'000) {
        for (int pi = 1; pi <= 2; ++pi) {
            const std::string peer =
                "10.0.0." + std::to_string(pi) + (at < kMidnight + 30'000'000 ? ":4002" : ":4102");
            const int step = static_cast<int>((at - kMidnight) / 400'000);
            rows.push_back(Reading(++id, at + pi, peer, "Thermometer", 200 + step % 13));
            rows.push_back(Reading(++id, at + pi + 7, peer, "Potentiometer", 500 + step * 7 % 300));
        }
    }
    return rows;
}

// What plain SQL over the summaries view says of what lost its detail: per label the count,
// extremes and sum.
std::string ViewSums(const std::string& db) {
    std::string out;
    for (const char* label : {"Thermometer", "Potentiometer"}) {
        out += QueryText(db, std::string("SELECT sum(count) || ' ' || min(min_value) || ' ' || "
                                         "max(max_value) || ' ' || CAST(round(sum(mean_value * "
                                         "count)) AS INTEGER) FROM summaries WHERE NOT detail AND "
                                         "label = '") +
                                 label + "'") +
               "; ";
    }
    return out;
}

std::string Exported(MessageStore& store) {
    std::ostringstream out;
    ExportMessages(store, {}, ExportFormat::kCsv, out);
    return out.str();
}

class SummaryDaysBackendTest : public ::testing::TestWithParam<std::string> {
  protected:
    std::string Fresh() {
        if (GetParam() == "sqlite") return (Dir() / "days.db").string();
#ifdef QUORVEL_HAVE_POSTGRESQL
        return testing::PgServer::Shared().NewDatabase();
#else
        return "";
#endif
    }
};

// --keep takes the detail in two rounds; each round's summaries are folded into their days, the
// second round's into the rows the first made. Counts, the view's sums and the export stay; the
// summaries then go day by day.
TEST_P(SummaryDaysBackendTest, FoldedSummariesCountAndSumAsTheChunksDid) {
    const std::string db = Fresh();
    if (db.empty()) GTEST_SKIP() << "built without PostgreSQL";
    auto store = OpenStore(db);
    store->Insert(AcrossMidnight());
    while (store->Pack(FormatUtcMicros(kMidnight + kMicrosPerDay), 1000).examined == 1000) {
    }
    for (const std::int64_t cut : {kMidnight - 30'000'000, kMidnight + 150'000'000}) {
        while (store->DeleteBefore(FormatUtcMicros(cut), 500) == 500) {
        }
        const std::string exported = Exported(*store);
        const auto counts = store->Counts();
        const std::string sums = ViewSums(db);
        ASSERT_GT(counts.summaries, 0);
        std::size_t folded = 0;
        for (std::size_t step; (step = store->FoldSummaries(3)) > 0;) folded += step;
        EXPECT_GT(folded, 0u);
        EXPECT_EQ(QueryText(db, "SELECT count(*) FROM chunks WHERE payload IS NULL"), "0");
        EXPECT_EQ(ViewSums(db), sums);
        const auto after = store->Counts();
        EXPECT_EQ(after.summarized, counts.summarized);
        EXPECT_EQ(after.packed, counts.packed);
        // The second round holds the minute of the reconnection: two connections, one minute.
        if (cut > kMidnight) {
            EXPECT_LT(after.summaries, counts.summaries);
        } else {
            EXPECT_EQ(after.summaries, counts.summaries);
        }
        EXPECT_EQ(Exported(*store), exported);
    }
    // One row a day, Pi and label: two days, two Pis, two labels.
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM summary_days"), "8");
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM summaries WHERE span_seconds = 86400"), "8");
    // A day goes when all of it is older, however small the limit: the night before goes, the
    // morning stays though its first minutes are older.
    const auto counts = store->Counts();
    const std::string night = QueryText(
        db, "SELECT sum(minutes) FROM summary_days WHERE day_us < " + std::to_string(kMidnight));
    const auto deleteAll = [&](std::int64_t before, std::size_t limit) {
        std::size_t gone = 0;
        for (std::size_t step;
             (step = store->DeleteSummariesBefore(FormatUtcMicros(before), limit)) > 0;) {
            gone += step;
        }
        return gone;
    };
    const std::size_t first = deleteAll(kMidnight + kMicrosPerMinute, 1);
    EXPECT_EQ(std::to_string(first), night);
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM summary_days"), "4");
    // The rest, and the chunks that still have their detail, with it.
    const std::size_t rest = deleteAll(kMidnight + kMicrosPerDay, 5);
    EXPECT_EQ(static_cast<std::int64_t>(first + rest), counts.summaries + counts.chunks);
    EXPECT_EQ(store->Counts().summaries, 0);
    EXPECT_EQ(QueryText(db, "SELECT count(*) FROM summaries WHERE NOT detail"), "0");
}

// A database of the version before summary days reads as it is, and opened for writing gets the
// table and the new view, and folds what it held.
TEST_P(SummaryDaysBackendTest, ADatabaseOfTheVersionBeforeDaysReadsAndFoldsAsItIs) {
    const std::string db = Fresh();
    if (db.empty()) GTEST_SKIP() << "built without PostgreSQL";
    {
        auto store = OpenStore(db);
        store->Insert(AcrossMidnight());
        while (store->Pack(FormatUtcMicros(kMidnight + kMicrosPerDay), 1000).examined == 1000) {
        }
        while (store->DeleteBefore(FormatUtcMicros(kMidnight), 500) == 500) {
        }
    }
    // The view as that version made it.
    const std::string view =
        IsPostgres(db) ? "CREATE VIEW summaries AS SELECT device, channel, kind, label, unit, "
                         "to_timestamp(first_us / 60000000 * 60) AS minute, first_us, last_us, "
                         "count, min_value, max_value, sum_value::double precision / count AS "
                         "mean_value, min_scaled, max_scaled, sum_scaled / count AS mean_scaled, "
                         "payload IS NOT NULL AS detail FROM chunks"
                       : "CREATE VIEW summaries AS SELECT device, channel, kind, label, unit, "
                         "strftime('%Y-%m-%dT%H:%M:00Z', first_us / 1000000, 'unixepoch') AS "
                         "minute, first_us, last_us, count, min_value, max_value, "
                         "CAST(sum_value AS REAL) / count AS mean_value, min_scaled, max_scaled, "
                         "sum_scaled / count AS mean_scaled, payload IS NOT NULL AS detail FROM "
                         "chunks";
    Exec(db, "DROP VIEW summaries; DROP TABLE summary_days; " + view);
    const auto counts = OpenStore(db, MessageStore::Mode::kRead)->Counts();
    EXPECT_GT(counts.summaries, 0);
    auto store = OpenStore(db, MessageStore::Mode::kUpdate);
    while (store->FoldSummaries(100) == 100) {
    }
    EXPECT_EQ(store->Counts().summarized, counts.summarized);
    EXPECT_EQ(QueryText(db, "SELECT sum(count) FROM summaries WHERE span_seconds = 86400"),
              std::to_string(counts.summarized));
}

INSTANTIATE_TEST_SUITE_P(Backends, SummaryDaysBackendTest,
                         ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorvel::server
