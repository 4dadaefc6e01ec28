// The export formats line by line, and an export that fails half-way.
#include "output/Export.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "TempDir.h"
#include "support/DamagedDatabase.h"
#include "support/ExportReader.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;

// Builds an invalid reading in which only the raw text varies. Label, value, instant, scaled and
// unit stay unset, so they come out as empty CSV fields.
MessageRow RawRow(std::string raw) {
    MessageRow row;
    row.id = 7;
    row.receivedAt = "2024-03-05T13:07:09.000000Z";
    row.device = "10.0.0.7";
    row.peer = "10.0.0.7:40000";
    row.channel = 2;
    row.kind = "reading";
    row.raw = std::move(raw);
    row.valid = false;
    row.fault = "reading: unknown label";
    return row;
}

// The text of a JSON line's "raw" member as written, up to the next key.
std::string RawMember(const std::string& line) {
    // The key with its quotes and colon is 6 characters long, hence the two sixes. The result
    // keeps the JSON quotes. The end marker cannot match inside a raw string, since quotes there
    // are preceded by a backslash.
    const auto from = line.find("\"raw\":");
    const auto to = line.find(",\"valid\":");
    return line.substr(from + 6, to - from - 6);
}

TEST(JsonLines, RawIsEveryPrintableByteAsSentWithJsonsEscapingOnly) {
    std::string all;
    for (int byte = 0x20; byte < 0x7f; ++byte) {
        const std::string message = "<"s + static_cast<char>(byte) + ">";
        all += static_cast<char>(byte);
        const std::string line = FormatJsonLine(RawRow(message));
        EXPECT_EQ(nlohmann::json::parse(line).at("raw"), message);
        // Only a quote and a backslash take JSON's one backslash.
        const bool escaped = byte == '"' || byte == '\\';
        EXPECT_EQ(RawMember(line), "\"<"s + (escaped ? "\\" : "") + static_cast<char>(byte) + ">\"")
            << line;
    }
    // All 95 printable bytes together in one message, after each was tried alone.
    const std::string line = FormatJsonLine(RawRow(all));
    EXPECT_EQ(nlohmann::json::parse(line).at("raw").get<std::string>(), all);
    EXPECT_EQ(RawMember(FormatJsonLine(RawRow("bad,\"x\"\n"))), R"("bad,\"x\"\n")");
}

TEST(JsonLines, RawIsTextWhenUtf8AndAnArrayOfBytesOtherwise) {
    // Literals are split after a hex escape where the next letter would be read as another hex
    // digit, as in \xb0 followed by C. The s suffix keeps the bytes after an embedded NUL. One
    // malformed sequence turns the whole message into an array: the last case ends in e2 82, a
    // three-byte sequence lacking its third byte, so even its ASCII letters become numbers.
    const std::pair<std::string, std::string> cases[] = {
        {"22\xc2\xb0"
         "C",
         "\"22\xc2\xb0"
         "C\""},  // UTF-8 stays as it is
        {"ZERO\n", R"("ZERO\n")"},
        {"a\0b\x01"s, R"("a\u0000b\u0001")"},
        {"", R"("")"},
        {"\xff\x01"
         "a",
         "[255,1,97]"},
        {"\xc0\xaf", "[192,175]"},          // an overlong '/'
        {"\xed\xa0\x80", "[237,160,128]"},  // a UTF-16 surrogate
        {"Thermometer\xe2\x82", "[84,104,101,114,109,111,109,101,116,101,114,226,130]"},
    };
    for (const auto& [raw, json] : cases) {
        const std::string line = FormatJsonLine(RawRow(raw));
        EXPECT_EQ(RawMember(line), json) << line;
        // Either form, string or array, must read back to the same bytes.
        EXPECT_EQ(testing::RowsFromJsonl(line).at(0).raw, raw);
    }
}

TEST(Csv, QuotesByRfc4180AndEscapesOnlyWhatIsNotText) {
    struct Case {
        std::string raw;
        std::string field;  // the raw field as written
        char escaped;       // raw_escaped
    };
    // A comma, quote or newline only causes quoting; tabs and backslashes pass unchanged. A
    // control byte or malformed UTF-8 causes escaping and sets raw_escaped, which tells a reader
    // whether a backslash is text or an escape. Escaping precedes quoting: a, NUL, "b" first
    // becomes a\0\"b\", then each quote is doubled and the field is wrapped in quotes. U+0085 is
    // valid UTF-8 but a control character, so both its bytes are escaped.
    const Case cases[] = {
        {"Potentiometer666", "Potentiometer666", '0'},
        {"a,\"b\"", "\"a,\"\"b\"\"\"", '0'},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", '0'},
        {"back\\slash", "back\\slash", '0'},
        {"ZERO\n", "\"ZERO\n\"", '0'},
        {"tab\there", "tab\there", '0'},
        {"22\xc2\xb0"
         "C",
         "22\xc2\xb0"
         "C",
         '0'},
        {"\x01\xff", "\\x01\\xff", '1'},
        {"a\0\"b\""s, "\"a\\0\\\"\"b\\\"\"\"", '1'},
        {"del\x7f", "del\\x7f", '1'},
        {"c1\xc2\x85", "c1\\xc2\\x85", '1'},
    };
    for (const Case& c : cases) {
        const MessageRow row = RawRow(c.raw);
        // Of the four commas after the kind, three close the empty label, value and instant
        // fields. The two before the line end belong to the empty scaled and unit.
        EXPECT_EQ(FormatCsv(row),
                  "7,2024-03-05T13:07:09.000000Z,10.0.0.7,10.0.0.7:40000,2,reading,,,," + c.field +
                      ",0,reading: unknown label," + c.escaped + ",,\r\n");
        const std::string text = std::string(kExportColumns) + "\r\n" + FormatCsv(row);
        EXPECT_EQ(testing::RowsFromCsv(text).at(0), row);
    }
}

class DamagedDatabase : public ::testing::Test {
  protected:
    void SetUp() override { testing::MakeDamagedDatabase(path_, RawRow("")); }

    // Must stay declared before path_, whose initializer uses it; members are initialized in
    // declaration order.
    testsupport::TempDir dir_;
    std::string path_ = (dir_ / "damaged.db").string();
};

TEST_F(DamagedDatabase, ExportWritesNothingWhenTheReadFailsHalfWay) {
    SqliteStore store(path_, MessageStore::Mode::kRead);
    std::size_t before = 0;
    // The callback counts the rows delivered before the exception, showing that the read does not
    // fail at once.
    EXPECT_THROW(store.Read({}, [&before](const MessageRow&) { ++before; }), std::runtime_error);
    ASSERT_GT(before, 100u) << "the damage must be found after the first rows";
    for (const ExportFormat format : {ExportFormat::kCsv, ExportFormat::kJsonl}) {
        std::ostringstream out;
        EXPECT_THROW(ExportMessages(store, {}, format, out), std::runtime_error);
        // Over a hundred rows were readable, yet none may reach the caller's stream: output starts
        // only once the whole read has succeeded.
        EXPECT_EQ(out.str().size(), 0u);
    }
}

TEST(ExportMessages, HoldsLargeExportsInATemporaryFileAndWritesThemWhole) {
    testsupport::TempDir dir;
    SqliteStore store((dir / "big.db").string());
    std::vector<MessageRow> rows;
    // About 20 MB of CSV: more than is held in memory.
    for (int i = 0; i < 80000; ++i) rows.push_back(RawRow(std::string(200, 'a' + i % 26)));
    store.Insert(rows);
    std::ostringstream out;
    EXPECT_EQ(ExportMessages(store, {}, ExportFormat::kCsv, out), rows.size());
    const auto back = testing::RowsFromCsv(out.str());
    ASSERT_EQ(back.size(), rows.size());
    EXPECT_EQ(back.front().raw, rows.front().raw);
    EXPECT_EQ(back.back().raw, rows.back().raw);
    // Each row was built with id 7, so an id of 80000 shows that the store numbers the rows
    // itself, from 1.
    EXPECT_EQ(back.back().id, static_cast<std::int64_t>(rows.size()));
}

}  // namespace
}  // namespace quorvel::server
