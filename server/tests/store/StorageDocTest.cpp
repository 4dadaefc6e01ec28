// docs/storage.md shows how to read packed chunks without the server, in Python: that reader,
// run on a database the store packed, gives back every packed message.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "Child.h"
#include "TempDir.h"
#include "common/Calibration.h"
#include "common/TimeBound.h"
#include "store/OpenStore.h"
#include "store/SqliteStore.h"
#include "wire/Checks.h"

namespace quorvel::server {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1767225600000000;  // 2026-01-01T00:00:00Z

MessageRow Row(std::int64_t micros, int channel, const std::string& kind, std::int64_t value) {
    MessageRow row;
    row.receivedAt = FormatUtcMicros(micros);
    row.device = "10.0.0.1";
    row.peer = "10.0.0.1:" + std::to_string(4000 + channel);
    row.channel = channel;
    row.kind = kind;
    row.value = value;
    row.valid = true;
    return row;
}

// Two minutes of one device: readings of both labels (the thermometer calibrated), a time
// message every 5 s in a zone east of UTC, and a few counts.
std::vector<MessageRow> TwoMinutes() {
    Calibrations calibrations;
    calibrations.Add("Thermometer=°C:0.322581:-50");
    std::vector<MessageRow> rows;
    std::int64_t at = kStart;
    for (int i = 0; i < 1200; ++i) {
        at += 100000 + (i * 7919) % 211;
        if (i % 50 == 0) {
            MessageRow time = Row(at, 1, "time", at / 1000000);
            time.raw = *ClientTimeText(*time.value, 60);
            time.instant = FormatUtc(*time.value);
            rows.push_back(time);
        } else if (i % 300 == 7) {
            MessageRow count = Row(at, 0, "count", i / 300 - 1);
            count.raw = std::to_string(*count.value);
            rows.push_back(count);
        } else {
            const std::string label = i % 2 ? "Potentiometer" : "Thermometer";
            MessageRow reading = Row(at, 2, "reading", i % 2 ? (i * 37) % 1024 : 220 + i / 400);
            reading.label = label;
            reading.raw = label + std::to_string(*reading.value);
            calibrations.Apply(reading);
            rows.push_back(reading);
        }
    }
    return rows;
}

// The fenced Python blocks of the document, one after the other, reading `db` where they read
// quorvel.db.
std::string DocumentedReader(const std::string& db) {
    std::ifstream in(std::string(QUORVEL_SERVER_SOURCE_DIR) + "/../docs/storage.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const std::regex fenced("```python\n([^`]*)```");
    std::string code;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), fenced);
         it != std::sregex_iterator(); ++it) {
        code += (*it)[1].str() + "\n";
    }
    return std::regex_replace(code, std::regex("'quorvel\\.db'"), "'" + db + "'");
}

// Runs the document's reader on db; its standard output, or a failure.
std::string RunReader(const testsupport::TempDir& dir, const std::string& db) {
    const std::string reader = DocumentedReader(db);
    if (reader.find("def samples") == std::string::npos) {
        ADD_FAILURE() << "no Python block in the doc";
        return "";
    }
    std::ofstream(dir / "reader.py") << reader;
    testsupport::Process python({"/usr/bin/python3", (dir / "reader.py").string()});
    const auto ending = python.Wait(30s);
    EXPECT_TRUE(ending && ending->exited && ending->code == 0) << python.Err();
    return python.Out();
}

// A time as Python's isoformat() writes a UTC datetime.
std::string PythonIso(std::string utc) {
    utc.pop_back();  // the Z
    if (utc.size() > 7 && utc.compare(utc.size() - 7, 7, ".000000") == 0)
        utc.resize(utc.size() - 7);
    return utc + "+00:00";
}

TEST(StorageDocTest, ThePythonReaderGivesBackEveryPackedMessage) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    testsupport::TempDir dir;
    const std::string db = (dir / "packed.db").string();
    const std::vector<MessageRow> rows = TwoMinutes();
    {
        auto store = OpenStore(db);
        store->Insert(rows);
        while (store->Pack(FormatUtcMicros(kStart + 3600'000'000LL), 1000).examined == 1000) {
        }
        ASSERT_EQ(store->Counts().packed, static_cast<std::int64_t>(rows.size()));
    }
    const std::string out = RunReader(dir, db);

    // "id time kind label value scaled", in the order of the chunks; the stored ids are 1...
    std::vector<std::string> want;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MessageRow& row = rows[i];
        want.push_back(std::to_string(i + 1) + ' ' + PythonIso(row.receivedAt) + ' ' + row.kind +
                       ' ' + row.label.value_or("None") + ' ' + std::to_string(*row.value));
    }
    std::vector<std::string> got;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Everything but the scaled value, which Python gives unrounded.
        std::istringstream words(line);
        std::string id, at, kind, label, value;
        words >> id >> at >> kind >> label >> value;
        got.push_back(id + ' ' + at + ' ' + kind + ' ' + label + ' ' + value);
    }
    const auto byId = [](const std::string& a, const std::string& b) {
        return std::stoll(a) < std::stoll(b);
    };
    std::sort(got.begin(), got.end(), byId);
    EXPECT_EQ(got, want);
}

// Once the detail is gone and the summaries are folded into their days, the reader's minutes
// are the summaries the chunks had.
TEST(StorageDocTest, ThePythonReaderGivesBackEveryFoldedMinute) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    testsupport::TempDir dir;
    const std::string db = (dir / "folded.db").string();
    std::vector<std::string> want;
    {
        auto store = OpenStore(db);
        store->Insert(TwoMinutes());
        while (store->Pack(FormatUtcMicros(kStart + 3600'000'000LL), 1000).examined == 1000) {
        }
        while (store->DeleteBefore(FormatUtcMicros(kStart + 3600'000'000LL), 1000) == 1000) {
        }
        // "kind label minute count min max mean" of each chunk, as the summaries view has them.
        sqlite3* raw = static_cast<SqliteStore&>(*store).Handle();
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw,
                                     "SELECT kind || ' ' || ifnull(label, 'None') || ' ' || "
                                     "replace(minute, 'Z', '+00:00') || ' ' || count || ' ' || "
                                     "min_value || ' ' || max_value, mean_value FROM summaries",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(s) == SQLITE_ROW) {
            want.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) +
                           ' ' + std::to_string(sqlite3_column_double(s, 1)));
        }
        sqlite3_finalize(s);
        while (store->FoldSummaries(1000) == 1000) {
        }
        ASSERT_EQ(store->Counts().summaries, static_cast<std::int64_t>(want.size()));
    }
    std::vector<std::string> got;
    std::istringstream lines(RunReader(dir, db));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.rfind(' ');
        got.push_back(line.substr(0, space + 1) + std::to_string(std::stod(line.substr(space))));
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quorvel::server
