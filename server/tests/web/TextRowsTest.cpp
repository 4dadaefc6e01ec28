// The web view reads a database of an earlier version, whose messages table of text columns it
// keeps, as it reads the compact rows of a new one: the same rows give the same answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "common/TimeBound.h"
#include "store/SqliteStore.h"
#include "support/SqliteExec.h"
#include "web/MessageQuery.h"
#include "web/Series.h"

namespace quorvel::server {
namespace {

// The start lies on a whole minute, so a short text bound can name an exact moment of the data:
// "2026-01-01T00:02" is kStart + 120'000'000.
constexpr std::int64_t kStart = 1767225600000000;  // 2026-01-01T00:00:00Z

// Two devices for three minutes: readings of two labels, time messages, counts and invalid
// messages, one device's connections greeted and one that never was.
std::vector<MessageRow> Rows() {
    std::vector<MessageRow> rows;
    // Appends a valid row with the common fields and returns it for the caller to fill in the
    // rest. The reference holds until the next add, because push_back may move the rows to new
    // memory.
    const auto add = [&rows](std::int64_t micros, const std::string& device,
                             std::optional<int> channel, const std::string& kind) -> MessageRow& {
        MessageRow row;
        row.receivedAt = FormatUtcMicros(micros);
        row.device = device;
        // Channels 0 to 2 give ports 40000 to 40002; a row without a channel gets 40009.
        row.peer = device + ":" + std::to_string(40000 + channel.value_or(9));
        row.channel = channel;
        row.kind = kind;
        row.valid = true;
        rows.push_back(row);
        return rows.back();
    };
    // All six greetings share one receive time, so the time alone does not order them.
    for (const std::string device : {"10.0.0.1", "10.0.0.2"}) {
        for (int channel = 0; channel < 3; ++channel) {
            add(kStart, device, channel, "greeting").raw = "ZERO";
        }
    }
    // 258 steps of 0.7 s, each with four readings of the same time. Insertion order is not quite
    // time order: the second device's readings at "at" follow the first device's time message at
    // "at + 3".
    for (std::int64_t at = kStart + 1000; at < kStart + 180'000'000; at += 700'000) {
        for (const std::string device : {"10.0.0.1", "10.0.0.2"}) {
            // The millisecond count modulo 1024 keeps the value from 0 to 1023 while it changes
            // from step to step.
            const auto value = static_cast<std::int64_t>((at / 1000) % 1024);
            for (const std::string label : {"Potentiometer", "Thermometer"}) {
                MessageRow& r = add(at, device, 2, "reading");
                r.label = label;
                r.value = value;
                r.raw = label + std::to_string(value);
                if (label == "Thermometer") {
                    // A value of 100 scales to 40. Potentiometer rows keep scaled and unit empty,
                    // so both forms of a reading are stored.
                    r.scaled = value * 0.5 - 10;
                    r.unit = "°C";
                }
            }
            // 5.6 s is eight steps, and the offset is 1000 µs past a multiple of the step, so this
            // holds at steps 0, 8, 16 and so on.
            if ((at - kStart) % 5'600'000 < 700'000) {
                MessageRow& t = add(at + 3, device, 1, "time");
                t.value = at / 1'000'000;
                // The first 19 characters are the date and time to the whole second; the zone
                // letter is put back after them.
                t.instant = FormatUtcMicros(t.value.value() * 1'000'000).substr(0, 19) + "Z";
                t.raw = "time text";
            }
        }
        // 30.1 s is 43 steps, so this holds six times, at about 0, 30, 60, 90, 120 and 150 s after
        // the start.
        if ((at - kStart) % 30'100'000 < 700'000) {
            MessageRow& c = add(at + 5, "10.0.0.1", 0, "count");
            c.value = -3;
            c.raw = "-3";
            MessageRow& bad = add(at + 7, "10.0.0.2", std::nullopt, "unknown-greeting");
            bad.raw = "x";
            bad.valid = false;
            bad.fault = "unknown greeting";
        }
    }
    // At the bound that is the beginning of a time.
    MessageRow& edge = add(kStart + 120'000'000, "10.0.0.1", 0, "count");
    // This row is added last but is about a minute older than the rows before it, so its id and
    // its time disagree about its place.
    edge.value = 1;
    edge.raw = "1";
    return rows;
}

std::string Show(const std::vector<MessageRow>& rows) {
    std::string out;
    for (const MessageRow& row : rows) {
        // The id is part of the line, so the two databases must also number the same rows alike.
        out += std::to_string(row.id) + " " + row.receivedAt + " " + row.device + " " + row.kind +
               " " + row.raw + "\n";
    }
    return out;
}

// Every answer of the web view's reads of a database, as one text.
std::string Answers(const std::string& path) {
    web::ReadOnlyDatabase db(path);
    std::string out;
    // The first query stays as constructed, with no filter set here.
    std::vector<web::MessageQuery> queries(6);
    queries[1].device = "10.0.0.2";
    queries[2].since = FormatUtcMicros(kStart + 60'000'000);
    queries[2].until = "2026-01-01T00:02";  // the beginning of a time, as a bound may be
    queries[3].kind = "time";
    // There are 66 time messages, so a limit of 5 has to cut the answer short.
    queries[3].limit = 5;
    queries[4].label = "Thermometer";
    queries[4].valid = true;
    queries[5].valid = false;
    for (const web::MessageQuery& query : queries) {
        bool truncated = false;
        out += "messages\n" + Show(db.Messages(query, truncated));
        out += truncated ? "truncated\n" : "whole\n";
        const auto range = db.Range(query);
        out += "pages\n";
        // Walks the query's rows in pages of up to 7, starting without a key and ending at the
        // first empty page. The range is taken once and serves all the pages.
        for (auto after = std::optional<web::ReadOnlyDatabase::RowKey>();;) {
            const auto page = db.Page(query, range, after, 7);
            if (page.empty()) break;
            out += Show(page) + "--\n";
            // The key needs the id beside the time: rows with equal times can fall on both sides
            // of a page's end.
            after = web::ReadOnlyDatabase::RowKey{page.back().receivedAt, page.back().id};
        }
    }
    for (const auto& seen : db.LastMessages()) {
        out += seen.device + " " + std::to_string(seen.channel) + " " + seen.receivedAt + "\n";
    }
    for (const auto& invalid : db.InvalidSince(FormatUtcMicros(kStart + 30'000'000),
                                               FormatUtcMicros(kStart + 150'000'000))) {
        out += invalid.device + " " + invalid.minute + " " + std::to_string(invalid.count) + "\n";
    }
    for (const auto& activity : db.ReceivedSince(FormatUtcMicros(kStart + 10'000'000),
                                                 FormatUtcMicros(kStart + 150'000'000))) {
        out += activity.device + " " + std::to_string(activity.channel) + " " +
               std::to_string(activity.recent) + " " + activity.newest + "\n";
    }
    for (const char* kind : {"reading", "time"}) {
        web::SeriesQuery query;
        query.device = "10.0.0.1";
        query.kind = kind;
        // Time messages have no label, so their query leaves it empty.
        query.label = query.kind == "reading" ? "Thermometer" : "";
        query.sinceMicros = kStart + 20'000'000;
        query.untilMicros = kStart + 170'000'000;
        query.points = 10;
        web::SeriesBuilder series(query);
        if (query.kind == "reading") {
            db.AddSeriesParts(series, true, false);
        } else {
            db.AddClockParts(series);
        }
        for (const auto& [start, bucket] : series.Finish().buckets) {
            out += std::to_string(start) + " " + std::to_string(bucket.count) + " " +
                   std::to_string(bucket.min) + " " + std::to_string(bucket.max) + "\n";
        }
    }
    return out;
}

TEST(TextRowsTest, TheWebViewAnswersTheSameFromTextRowsAndCompactRows) {
    testsupport::TempDir dir;
    const std::string compact = (dir / "compact.db").string();
    const std::string text = (dir / "text.db").string();
    // The old table must exist before the store opens the file: the store then keeps text rows
    // there, while the other path starts without a file and gets compact ones.
    testing::ExecSql(text,
                     "CREATE TABLE messages (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, "
                     "device TEXT NOT NULL, peer TEXT NOT NULL, channel INTEGER, kind TEXT NOT "
                     "NULL, label TEXT, value INTEGER, instant TEXT, raw BLOB NOT NULL, valid "
                     "INTEGER NOT NULL, fault TEXT, scaled REAL, unit TEXT)");
    const std::vector<MessageRow> rows = Rows();
    for (const std::string& path : {compact, text}) {
        // The store lives for one pass of the loop, so it is closed before Answers opens the
        // database.
        SqliteStore store(path);
        ASSERT_EQ(store.Rows().IsCompact(), path == compact);
        // Inserts the 1117 rows in batches of 100; std::min ends the last one, of 17 rows, at the
        // end of the vector.
        for (std::size_t at = 0; at < rows.size(); at += 100) {
            store.Insert({rows.begin() + at, rows.begin() + std::min(rows.size(), at + 100)});
        }
    }
    const std::string expected = Answers(text);
    // Answers that are there to compare: rows of each query, series buckets.
    EXPECT_NE(expected.find(" unknown-greeting x\n"), std::string::npos) << expected;
    EXPECT_NE(expected.find("truncated\n"), std::string::npos) << expected;
    EXPECT_NE(expected.find("10.0.0.2 2026-01-01T00:02 "), std::string::npos) << expected;
    EXPECT_EQ(Answers(compact), expected);
}

}  // namespace
}  // namespace quorvel::server
