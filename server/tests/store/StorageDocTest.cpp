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

// The fenced Python block of the document, reading `db` where it reads quorvel.db.
std::string DocumentedReader(const std::string& db) {
    std::ifstream in(std::string(QUORVEL_SERVER_SOURCE_DIR) + "/../docs/storage.md");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch block;
    const std::string doc = text.str();
    if (!std::regex_search(doc, block, std::regex("```python\n([^`]*)```"))) return "";
    return std::regex_replace(block[1].str(), std::regex("'quorvel\\.db'"), "'" + db + "'");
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
    const std::string reader = DocumentedReader(db);
    ASSERT_NE(reader.find("def samples"), std::string::npos) << "no Python block in the doc";
    std::ofstream(dir / "reader.py") << reader;

    testsupport::Process python({"/usr/bin/python3", (dir / "reader.py").string()});
    const auto ending = python.Wait(30s);
    ASSERT_TRUE(ending && ending->exited && ending->code == 0) << python.Err();

    // "id time kind label value scaled", in the order of the chunks; the stored ids are 1...
    std::vector<std::string> want;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MessageRow& row = rows[i];
        want.push_back(std::to_string(i + 1) + ' ' + PythonIso(row.receivedAt) + ' ' + row.kind +
                       ' ' + row.label.value_or("None") + ' ' + std::to_string(*row.value));
    }
    std::vector<std::string> got;
    std::istringstream lines(python.Out());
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

}  // namespace
}  // namespace quorvel::server
