// Packing into chunks changes nothing a reader sees: every export, with every filter, and the
// summary are the same before and after, on every backend.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include "TempDir.h"
#include "common/Calibration.h"
#include "common/TimeBound.h"
#include "output/Export.h"
#include "output/Summary.h"
#include "store/Chunk.h"
#include "store/MessageStore.h"
#include "store/OpenStore.h"
#include "wire/Checks.h"
#ifdef QUORVEL_HAVE_POSTGRESQL
#include "PgServer.h"
#endif

namespace quorvel::server {
namespace {

constexpr std::int64_t kStart = 1767225600000000;  // 2026-01-01T00:00:00Z

MessageRow Row(std::int64_t micros, const std::string& peer, std::optional<int> channel,
               const std::string& kind, const std::string& raw) {
    MessageRow row;
    row.receivedAt = FormatUtcMicros(micros);
    row.device = peer.substr(0, peer.rfind(':'));
    row.peer = peer;
    row.channel = channel;
    row.kind = kind;
    row.raw = raw;
    row.valid = true;
    return row;
}

// Three devices for three minutes: greetings, counts, times in two zones, readings with and
// without a calibration, interleaved as they arrive; and rows no chunk can give back: an invalid
// reading, a leap second, a scaled value of no calibration, a reading at the same microsecond.
std::vector<std::vector<MessageRow>> Batches() {
    Calibrations calibrations;
    calibrations.Add("Thermometer=°C:0.322581:-50");
    std::vector<std::vector<MessageRow>> batches;
    std::vector<MessageRow> rows;
    for (int d = 0; d < 3; ++d) {
        const std::string host = "10.0.0." + std::to_string(d + 1);
        rows.push_back(Row(kStart, host + ":4000", 0, "greeting", "ZERO\n"));
        rows.push_back(Row(kStart, host + ":4001", 1, "greeting", "ONE\n"));
        rows.push_back(Row(kStart, host + ":4002", 2, "greeting", "TWO\n"));
    }
    batches.push_back(rows);
    rows.clear();
    std::int64_t at = kStart + 1000;
    for (int i = 0; i < 1800; ++i) {
        const int d = i % 3;
        const std::string host = "10.0.0." + std::to_string(d + 1);
        at += 90000 + (i * 7919) % 20011;  // about 10 a second, with jitter
        if (i % 50 == 7) {
            const std::int64_t seconds = at / 1000000 + d;
            MessageRow time = Row(at, host + ":4001", 1, "time", "");
            const char* zone = d == 1 ? " -0530" : " +0100";
            const int offset = d == 1 ? -330 : 60;
            // The client's text, made as the client does.
            const std::time_t local = static_cast<std::time_t>(seconds + offset * 60);
            std::tm tm{};
            gmtime_r(&local, &tm);
            char text[64];
            std::strftime(text, sizeof text, "%a, %d %b %Y %T", &tm);
            time.raw = std::string(text) + zone;
            time.value = seconds;
            time.instant = FormatUtc(seconds);
            rows.push_back(time);
        } else if (i % 20 == 3) {
            MessageRow count = Row(at, host + ":4000", 0, "count", std::to_string(i / 20 - 40));
            count.value = i / 20 - 40;
            rows.push_back(count);
        } else {
            const bool thermometer = i % 2 == 0;
            const std::string label = thermometer ? "Thermometer" : "Potentiometer";
            const int value = thermometer ? 200 + (i % 17) : (i * 37) % 1024;
            MessageRow reading =
                Row(at, host + ":4002", 2, "reading", label + std::to_string(value));
            reading.label = label;
            reading.value = value;
            calibrations.Apply(reading);
            // No calibration gives it: 13 places, more than a calibration rounds to.
            if (i == 400) reading.scaled = *reading.scaled + 1e-13;
            rows.push_back(reading);
            if (i == 402) rows.push_back(reading);  // the same microsecond again
        }
        if (i == 600) {
            MessageRow bad = Row(at, host + ":4002", 2, "reading", "Thermometer007");
            bad.valid = false;
            bad.fault = "reading: leading zero";
            rows.push_back(bad);
            MessageRow leap =
                Row(at, "10.0.0.1:4001", 1, "time", "Wed, 31 Dec 2025 23:59:60 +0000");
            leap.value = 1767225600;
            leap.instant = FormatUtc(1767225600);
            rows.push_back(leap);
        }
        if (rows.size() >= 250) {
            batches.push_back(rows);
            rows.clear();
        }
    }
    batches.push_back(rows);
    return batches;
}

struct Outputs {
    std::vector<std::string> exports;
    std::string summary;
};

// The first line where two texts differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string p, q;
    for (int line = 1;; ++line) {
        const bool more = static_cast<bool>(std::getline(x, p));
        const bool moreToo = static_cast<bool>(std::getline(y, q));
        if (!more && !moreToo) return "same";
        if (p != q || more != moreToo) {
            return "line " + std::to_string(line) + ":\n  " + (more ? p : "(end)") + "\n  " +
                   (moreToo ? q : "(end)");
        }
    }
}

void ExpectSame(const Outputs& got, const Outputs& want, const char* when) {
    ASSERT_EQ(got.exports.size(), want.exports.size());
    for (std::size_t i = 0; i < got.exports.size(); ++i) {
        EXPECT_TRUE(got.exports[i] == want.exports[i])
            << when << ", export " << i << ": " << FirstDifference(got.exports[i], want.exports[i]);
    }
    EXPECT_TRUE(got.summary == want.summary)
        << when << ", summary: " << FirstDifference(got.summary, want.summary);
}

Outputs Read(MessageStore& store) {
    const std::string mid = FormatUtcMicros(kStart + 75'500'000);
    const std::string later = FormatUtcMicros(kStart + 140'000'000);
    const RowFilter filters[] = {
        {},
        {"10.0.0.2", std::nullopt},
        {std::nullopt, mid},
        {std::nullopt, std::nullopt, mid},
        {std::nullopt, mid, later},
        {std::nullopt, std::nullopt, std::nullopt, "time"},
        {std::nullopt, std::nullopt, std::nullopt, "reading", "Thermometer"},
        {"10.0.0.3", mid, std::nullopt, "count"},
        {std::nullopt, "2026-01-01", "2026-01-01T00:01"},
    };
    Outputs out;
    for (const RowFilter& filter : filters) {
        for (const ExportFormat format : {ExportFormat::kCsv, ExportFormat::kJsonl}) {
            std::ostringstream text;
            ExportMessages(store, filter, format, text);
            out.exports.push_back(text.str());
        }
    }
    out.summary = FormatSummary(Summarize(store));
    return out;
}

testsupport::TempDir& Dir() {
    static testsupport::TempDir dir;
    return dir;
}

bool IsPostgres(const std::string& db) { return db.rfind("postgres", 0) == 0; }

// An empty database of the same backend as db, for a test that needs one of its own.
std::string FreshLike(const std::string& db, const std::string& name) {
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (IsPostgres(db)) return testing::PgServer::Shared().NewDatabase();
#endif
    return (Dir() / (name + ".db")).string();
}

std::vector<std::string> Databases() {
    std::vector<std::string> dbs{(Dir() / "pack.db").string()};
#ifdef QUORVEL_HAVE_POSTGRESQL
    dbs.push_back(testing::PgServer::Shared().NewDatabase());
#endif
    return dbs;
}

class PackTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PackTest, ExportsAndSummaryAreTheSameBeforeAndAfterPacking) {
    const std::string db = GetParam();
    const auto batches = Batches();
    auto store = OpenStore(db);
    // All but the last batches; the last comes after a first packing, into minutes packed then.
    for (std::size_t i = 0; i + 1 < batches.size(); ++i) store->Insert(batches[i]);
    const Outputs before = Read(*OpenStore(db, MessageStore::Mode::kRead));
    ASSERT_NE(before.exports[0].find("Thermometer"), std::string::npos);
    const auto unpacked = store->Counts();
    // Not packed yet: every row but the 9 greetings and the invalid reading.
    EXPECT_EQ(unpacked.waiting, unpacked.rows - 10);
    EXPECT_EQ(unpacked.packed + unpacked.chunks, 0);

    // In small steps, and only what is older than a time inside the data.
    const std::string cut = FormatUtcMicros(kStart + 100'000'000);
    MessageStore::PackResult step;
    std::size_t steps = 0;
    do {
        step = store->Pack(cut, 300);
        ++steps;
    } while (step.examined == 300);
    EXPECT_GT(steps, 2u);
    const auto middle = store->Counts();
    EXPECT_GT(middle.packed, 900);
    EXPECT_GT(middle.rows, 100);
    ExpectSame(Read(*OpenStore(db, MessageStore::Mode::kRead)), before, "packed in part");

    // The rest, including new rows of minutes already packed.
    store->Insert(batches.back());
    const Outputs all = Read(*OpenStore(db, MessageStore::Mode::kRead));
    do {
        step = store->Pack(FormatUtcMicros(kStart + 3600'000'000LL), 1000);
    } while (step.examined == 1000);
    const auto after = store->Counts();
    // What stays a row: 9 greetings, the invalid reading, the leap second, the scaled value of
    // no calibration.
    EXPECT_EQ(after.rows, 12);
    EXPECT_EQ(after.waiting, 2);
    // Per connection and label about one chunk a minute: 3 devices, 4 series, 3 minutes.
    EXPECT_GE(after.chunks, 3 * 4 * 3);
    EXPECT_LE(after.chunks, 3 * 4 * 3 * 2);
    EXPECT_EQ(after.rows + after.packed,
              middle.rows + middle.packed + static_cast<std::int64_t>(batches.back().size()));
    ExpectSame(Read(*OpenStore(db, MessageStore::Mode::kRead)), all, "packed");
    // A store opened again (no chunk open in memory) packs nothing more and reads the same.
    store = OpenStore(db);
    EXPECT_EQ(store->Pack(FormatUtcMicros(kStart + 3600'000'000LL), 1000).packed, 0u);
    ExpectSame(Read(*store), all, "opened again");
}

// Deleting detail before a time inside a minute: the export is what it was since that time,
// and the summaries of the chunks before it stay until they are deleted in turn.
TEST_P(PackTest, DeletingBeforeATimeTakesPackedMessagesAndLeavesTheirSummaries) {
    auto store = OpenStore(FreshLike(GetParam(), "prune"));
    for (const auto& batch : Batches()) store->Insert(batch);
    while (store->Pack(FormatUtcMicros(kStart + 3600'000'000LL), 1000).examined == 1000) {
    }
    const std::string cut = FormatUtcMicros(kStart + 90'123'456);
    std::ostringstream want;
    ExportMessages(*store, {std::nullopt, cut}, ExportFormat::kCsv, want);
    const auto before = store->Counts();
    std::size_t deleted = 0;
    for (;;) {
        const std::size_t step = store->DeleteBefore(cut, 100);
        deleted += step;
        if (step < 100) break;
    }
    std::ostringstream got;
    ExportMessages(*store, {}, ExportFormat::kCsv, got);
    EXPECT_TRUE(got.str() == want.str()) << FirstDifference(got.str(), want.str());
    const auto after = store->Counts();
    EXPECT_EQ(static_cast<std::int64_t>(deleted),
              before.rows + before.packed - after.rows - after.packed);
    EXPECT_GT(deleted, 800u);
    // The chunks wholly before the time keep their summaries; the greetings were rows.
    EXPECT_GT(after.summaries, 0);
    EXPECT_LE(after.summarized, static_cast<std::int64_t>(deleted) - 9);
    EXPECT_GT(after.summarized, 500);  // the first minute, about 10 a second
    // The summaries of the first minute are there without their detail; then they go too.
    const std::size_t gone =
        store->DeleteSummariesBefore(FormatUtcMicros(kStart + 60'000'000), 1000);
    EXPECT_GT(gone, 0u);
    EXPECT_EQ(store->DeleteSummariesBefore(FormatUtcMicros(kStart + 60'000'000), 1000), 0u);
    EXPECT_EQ(store->Counts().summaries, after.summaries - static_cast<std::int64_t>(gone));
    std::ostringstream still;
    ExportMessages(*store, {}, ExportFormat::kCsv, still);
    EXPECT_TRUE(still.str() == want.str());
}

// A database of the version before chunks opens as it is for reading, and a server or `pack`
// opening it for writing adds the chunks and packs its old rows; every read stays the same.
TEST_P(PackTest, ADatabaseOfTheVersionBeforeChunksIsPackedAsItIs) {
    const std::string db = FreshLike(GetParam(), "before-chunks");
    {
        auto store = OpenStore(db);
        for (const auto& batch : Batches()) store->Insert(batch);
    }
    const std::string drop = "DROP VIEW summaries; DROP TABLE chunks;";
#ifdef QUORVEL_HAVE_POSTGRESQL
    if (IsPostgres(db)) testing::PgServer::Shared().Exec(db, drop);
#endif
    if (!IsPostgres(db)) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const std::string sql = drop + "PRAGMA user_version=2;";
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    Outputs want;
    {
        auto reader = OpenStore(db, MessageStore::Mode::kRead);
        want = Read(*reader);
        const auto counts = reader->Counts();
        EXPECT_EQ(counts.packed + counts.chunks, 0);
        EXPECT_EQ(counts.waiting, counts.rows - 10);
    }
    auto store = OpenStore(db, MessageStore::Mode::kUpdate);
    while (store->Pack(FormatUtcMicros(kStart + 3600'000'000LL), 1000).examined == 1000) {
    }
    const auto counts = store->Counts();
    EXPECT_EQ(counts.rows, 12);
    EXPECT_GT(counts.packed, 1700);
    ExpectSame(Read(*OpenStore(db, MessageStore::Mode::kRead)), want, "packed");
}

// A packer holds the chunks it wrote last open for more of their minute; when another program
// prunes one meanwhile, the packer does not write it back: the pruned detail stays gone and
// the later messages of the minute are packed into a chunk of their own.
TEST_P(PackTest, AChunkPrunedByAnotherProgramIsNotWrittenBack) {
    const std::string db = FreshLike(GetParam(), "pruned-open");
    const auto rowsFrom = [](int first, int count) {
        std::vector<MessageRow> rows;
        for (int i = first; i < first + count; ++i) {
            MessageRow row =
                Row(kStart + i * 100'000LL, "10.0.0.9:4000", 0, "count", std::to_string(i));
            row.value = i;
            rows.push_back(row);
        }
        return rows;
    };
    auto packer = OpenStore(db);
    packer->Insert(rowsFrom(0, 100));  // the first 10 s of a minute
    const std::string later = FormatUtcMicros(kStart + 3600'000'000LL);
    while (packer->Pack(later, 1000).examined == 1000) {
    }
    ASSERT_EQ(packer->Counts().packed, 100);
    // Another program prunes the first 10 s: their chunk keeps its summary only.
    auto other = OpenStore(db, MessageStore::Mode::kUpdate);
    EXPECT_EQ(other->DeleteBefore(FormatUtcMicros(kStart + 20'000'000), 1000), 100u);
    packer->Insert(rowsFrom(300, 100));  // 30 s to 40 s of the same minute
    for (int round = 0; round < 3; ++round) {
        while (packer->Pack(later, 1000).examined == 1000) {
        }
    }
    const auto counts = OpenStore(db, MessageStore::Mode::kRead)->Counts();
    EXPECT_EQ(counts.packed, 100);
    EXPECT_EQ(counts.summarized, 100);
    EXPECT_EQ(counts.rows, 0);
    std::vector<std::int64_t> values;
    std::int64_t lastId = 100;  // the ids of the first 100, packed: never given again
    for (const auto& row : OpenStore(db, MessageStore::Mode::kRead)->ReadAll()) {
        values.push_back(*row.value);
        EXPECT_GT(row.id, lastId);
        lastId = row.id;
    }
    ASSERT_EQ(values.size(), 100u);
    EXPECT_EQ(values.front(), 300);
    EXPECT_EQ(values.back(), 399);
}

INSTANTIATE_TEST_SUITE_P(Backends, PackTest, ::testing::ValuesIn(Databases()),
                         [](const auto& info) {
                             return IsPostgres(info.param) ? "postgresql" : "sqlite";
                         });

// The codec: a chunk gives back what went in, deflated or not, and a damaged one is refused.
TEST(ChunkTest, SamplesRoundTripAndDamageIsRefused) {
    struct Case {
        const char* kind;
        int count;
        char format;  // long chunks deflate, short ones do not
    };
    for (const Case& c : {Case{"time", 300, 3}, Case{"reading", 300, 3}, Case{"time", 1, 2},
                          Case{"reading", 2, 2}}) {
        ChunkKey key;
        key.kind = c.kind;
        std::vector<Sample> samples;
        std::int64_t micros = kStart;
        for (int i = 0; i < c.count; ++i) {
            micros += 200000 + (i * 131) % 977;
            const int offset = key.kind == "time" ? (i % 2 ? -330 : 60) : 0;
            samples.push_back({1000 + i * 3, micros, -5 + i % 11, offset});
        }
        const std::string payload = EncodeSamples(key, samples);
        EXPECT_EQ(payload[0], c.format) << c.kind << ' ' << c.count;
        const auto back = DecodeSamples(c.kind, payload, samples[0].id, samples[0].micros);
        ASSERT_EQ(back.size(), samples.size()) << c.kind;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(back[i].id, samples[i].id);
            EXPECT_EQ(back[i].micros, samples[i].micros);
            EXPECT_EQ(back[i].value, samples[i].value);
            EXPECT_EQ(back[i].offsetMinutes, samples[i].offsetMinutes);
        }
        if (c.format == 3) {
            std::string damaged = payload;
            damaged[damaged.size() / 2] ^= 0x55;
            EXPECT_THROW(DecodeSamples(c.kind, damaged, 0, 0), std::runtime_error);
        }
        // A varint short of the last sample's fields.
        EXPECT_THROW(DecodeSamples(c.kind, std::string("\x02\x00", 2), 0, 0), std::runtime_error);
    }
    EXPECT_THROW(DecodeSamples("time", "\x07", 0, 0), std::runtime_error);
}

// Four readings of a calibrated thermometer (the chunk of docs/storage.md): written field by
// field, and read back from that and from both sample-by-sample formats that databases packed
// by earlier versions hold.
TEST(ChunkTest, TheWorkedChunkInEveryFormat) {
    const std::int64_t first = 1798761600100000;  // 2027-01-01T00:00:00.100000Z
    const std::vector<Sample> samples = {{101, first, 223, 0},
                                         {103, first + 200320, 223, 0},
                                         {106, first + 400641, 224, 0},
                                         {108, first + 600957, 224, 0}};
    ChunkKey key;
    key.kind = "reading";
    const std::string columnar(
        "\x02"
        "\x00\x04\x06\x04"
        "\x00\x80\xba\x18\x02\x09"
        "\xbe\x03\x00\x02\x00",
        16);
    EXPECT_EQ(EncodeSamples(key, samples), columnar);
    const std::string interleaved(
        "\x00"
        "\x00\x00\xbe\x03"
        "\x04\x80\xba\x18\x00"
        "\x06\x02\x02"
        "\x04\x09\x00",
        16);
    const std::string deflatedInterleaved(
        "\x01\x78\xda\x63\x60\xd8\xc7\xcc\xd2\xb0\x4b\x82\x81\x8d\x89\x89\x85\x93\x01\x00\x16"
        "\xa3\x02\x2f",
        24);
    for (const std::string& payload : {columnar, interleaved, deflatedInterleaved}) {
        const auto back = DecodeSamples("reading", payload, 101, first);
        ASSERT_EQ(back.size(), samples.size()) << int(payload[0]);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(back[i].id, samples[i].id) << int(payload[0]);
            EXPECT_EQ(back[i].micros, samples[i].micros) << int(payload[0]);
            EXPECT_EQ(back[i].value, samples[i].value) << int(payload[0]);
        }
    }
}

}  // namespace
}  // namespace quorvel::server
