// Batches of rows as bytes between a reader process and the main process.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/RowCodec.h"

namespace quorvel::server {
namespace {

using namespace std::string_literals;

// Rows with every field absent and every field present, and bytes that text would break on.
std::vector<MessageRow> SampleRows() {
    MessageRow bare;
    bare.receivedAt = "2024-03-05T13:07:09.123456Z";
    bare.device = "192.168.1.20";
    bare.peer = "192.168.1.20:40312";
    bare.kind = "unterminated";
    bare.raw = "ZE\0\xff"s;
    MessageRow full = bare;
    full.channel = 2;
    full.kind = "reading";
    full.label = "Thermometer";
    full.value = -(1LL << 40);
    full.instant = "2024-03-05T13:07:09Z";
    full.raw = "Thermometer223";
    full.valid = true;
    full.fault = "";
    full.scaled = 21.935563;
    full.unit = "°C";
    MessageRow empty;
    return {bare, full, empty, full};
}

TEST(RowCodecTest, RowsComeBackAsTheyWent) {
    for (const auto& rows : {std::vector<MessageRow>{}, SampleRows()}) {
        std::string bytes = "prefix";
        EncodeRows(rows, bytes);
        EXPECT_EQ(DecodeRows(std::string_view(bytes).substr(6)), rows);
    }
}

TEST(RowCodecTest, BytesThatAreNoBatchAreRefused) {
    std::string bytes;
    EncodeRows(SampleRows(), bytes);
    // Every cut short, one byte more, and a count far beyond the bytes.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_THROW(DecodeRows(std::string_view(bytes).substr(0, cut)), std::runtime_error) << cut;
    }
    EXPECT_THROW(DecodeRows(bytes + "x"), std::runtime_error);
    std::string huge = bytes;
    huge[3] = '\x7f';
    EXPECT_THROW(DecodeRows(huge), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::server
