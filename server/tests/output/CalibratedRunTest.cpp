// The server program with --calibrate: readings in units in the live lines, both exports and
// the summary; readings without a calibration say they are raw counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "output/Export.h"
#include "support/ExportReader.h"
#include "support/ServerRun.h"

namespace quorvel::server {
namespace {

using testing::CountOf;
using testing::Peer;
using testing::ServerRun;
using testing::WaitUntil;

// Standard output of `quorvel-server ARGS...`; fails the test unless it ends with status 0.
std::string ServerOutput(const std::vector<std::string>& args) {
    // The server's path comes first as the program name; the caller's arguments follow in their
    // order.
    std::vector<std::string> argv = {QUORVEL_SERVER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process child(testsupport::TargetCommand(argv));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a bad exit status the output is still returned and the caller's own checks run on it.
    EXPECT_EQ(testing::ExitCode(child), 0) << child.Err();
    return child.Out();
}

TEST(CalibratedRun, ShowsReadingsInTheirUnitEverywhere) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--calibrate", "Thermometer=°C:0.1:0", "--calibrate",
                           "Potentiometer=V:0.00322581:0"});
    {
        Peer two(server.Port());
        // The greeting picks channel 2. The out-of-range 65536 comes before a plain 0, so the
        // thermometer's latest valid reading is 0.
        ASSERT_TRUE(two.SendMessages(
            {"TWO\n", "Thermometer223", "Potentiometer1023", "Thermometer65536", "Thermometer0"}));
        ASSERT_TRUE(two.WaitAcked());
        // Five messages give five live lines, the greeting and the invalid reading included. The
        // output arrives on its own time, so it has to be waited for before it is searched.
        ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Live(), "\n") == 5; })) << server.Live();
    }
    const std::string live = server.Live();
    // 223 * 0.1 shows as 22.3, and 1023 * 0.00322581 = 3.30000363 is shortened to 3.3. The invalid
    // message is quoted as received, with no scaled value.
    for (const char* line : {" 127.0.0.1 ch2 reading Thermometer 223 = 22.3 °C\n",
                             " 127.0.0.1 ch2 reading Potentiometer 1023 = 3.3 V\n",
                             " 127.0.0.1 ch2 reading INVALID \"Thermometer65536\"\n",
                             " 127.0.0.1 ch2 reading Thermometer 0 = 0 °C\n"}) {
        EXPECT_NE(live.find(line), std::string::npos) << line << " missing in\n" << live;
    }
    ASSERT_EQ(server.Stop(), 0);

    // Rows are in sending order: 0 the greeting, 1 Thermometer223, 2 Potentiometer1023, 3 the
    // invalid one, 4 Thermometer0.
    const auto rows = server.Rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].scaled, 22.3);
    EXPECT_EQ(rows[1].unit, "°C");
    // The stored value keeps full precision; only the displayed text is shortened to 3.3.
    EXPECT_DOUBLE_EQ(*rows[2].scaled, 1023 * 0.00322581);
    EXPECT_FALSE(rows[3].scaled);  // invalid
    EXPECT_FALSE(rows[3].unit);
    EXPECT_FALSE(rows[0].scaled);  // the greeting

    const std::string csv = ServerOutput({"export", "--db", server.DbPath(), "--format", "csv"});
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "id,received_at,device,peer,channel,kind,label,value,instant,raw,valid,fault,"
              "raw_escaped,scaled,unit");
    // After the label and value come an empty instant, the raw text, valid 1, an empty fault,
    // raw_escaped 0, then the scaled value and unit.
    EXPECT_NE(csv.find(",Thermometer,223,,Thermometer223,1,,0,22.3,°C\r\n"), std::string::npos)
        << csv;
    EXPECT_NE(csv.find(",Thermometer65536,0,reading: out of range,0,,\r\n"), std::string::npos)
        << csv;
    EXPECT_EQ(testing::RowsFromCsv(csv), rows);

    const std::string jsonl =
        ServerOutput({"export", "--db", server.DbPath(), "--format", "jsonl"});
    EXPECT_EQ(testing::RowsFromJsonl(jsonl), rows);
    std::istringstream lines(jsonl);
    std::string line;
    // The first line read is the greeting's and is overwritten; the second is Thermometer223.
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_NE(line.find(R"("fault":null,"scaled":22.3,"unit":"°C"})"), std::string::npos) << line;

    const std::string summary = ServerOutput({"summary", "--db", server.DbPath()});
    // A reading of 0 is shown and scaled like any other, not treated as absent.
    EXPECT_NE(summary.find("  Thermometer     0 = 0 °C                at "), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("  Potentiometer   1023 = 3.3 V            at "), std::string::npos)
        << summary;
}

TEST(CalibratedRun, ReadingsWithoutACalibrationAreRawCounts) {
    testsupport::TempDir dir;
    ServerRun server(dir, {"--calibrate", "Thermometer=°C:0.1:0"});
    {
        Peer two(server.Port());
        ASSERT_TRUE(two.SendMessages({"TWO\n", "Potentiometer666"}));
        ASSERT_TRUE(WaitUntil([&] { return CountOf(server.Live(), "\n") == 2; }));
    }
    // The thermometer's calibration must not carry over to the other label.
    EXPECT_NE(server.Live().find(" ch2 reading Potentiometer 666 (raw counts)\n"),
              std::string::npos)
        << server.Live();
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_NE(ServerOutput({"summary", "--db", server.DbPath()})
                  .find("  Potentiometer   666 (raw counts)"),
              std::string::npos);
    // Scaled and unit stay as empty fields, so the column count does not change.
    EXPECT_NE(ServerOutput({"export", "--db", server.DbPath(), "--format", "csv"})
                  .find(",Potentiometer666,1,,0,,\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quorvel::server
