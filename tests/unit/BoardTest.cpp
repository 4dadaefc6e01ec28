// The simulated board that people and end-to-end tests drive through files.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "sim/FileBoard.h"
#include "sim/SensorModel.h"

namespace {

using namespace testsupport;

TEST(FileBoardTest, PinFilesHoldInputsHigh) {
    const struct {
        std::optional<std::string> content;
        int level;
    } cases[] = {
        {"1", 1}, {"1\n", 1}, {"0", 0}, {"11", 0}, {" 1", 0}, {"", 0}, {std::nullopt, 0},
    };
    for (const auto& test : cases) {
        TempDir dir;
        if (test.content) {
            dir.Write("pin1", *test.content);
        }
        sim::FileBoard board(dir.Path());
        EXPECT_EQ(board.DigitalRead(1), test.level) << test.content.value_or("(no file)");
        EXPECT_EQ(board.DigitalRead(4), 0);
    }
}

TEST(FileBoardTest, PinsAreReadAfreshAtEveryRead) {
    TempDir dir;
    sim::FileBoard board(dir.Path());
    EXPECT_EQ(board.DigitalRead(4), 0);
    dir.Write("pin4", "1\n");
    EXPECT_EQ(board.DigitalRead(4), 1);
    dir.Write("pin4", "0\n");
    EXPECT_EQ(board.DigitalRead(4), 0);
}

TEST(FileBoardTest, ReadingsParseOnlyDecimalSixteenBitNumbers) {
    const struct {
        std::string text;
        std::optional<std::uint16_t> reading;
    } cases[] = {
        {"0", 0},
        {"666\n", 666},
        {" 65535 ", 65535},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(sim::ParseReading(test.text), test.reading) << test.text;
    }
}

// What the board answers and logs for the transfers of one exchange.
std::vector<std::uint8_t> Exchange(sim::FileBoard& board, std::uint8_t command) {
    std::uint8_t byte = command;
    board.SpiDataRW(0, &byte, 1);
    std::uint8_t first = byte;
    board.SpiDataRW(0, &byte, 1);
    return {first, byte};
}

TEST(FileBoardTest, PeripheralAnswersFromTheSensorFilesAndLogsEveryTransfer) {
    TempDir dir;
    dir.Write("potentiometer", "666\n");
    dir.Write("thermometer", "65\n");
    dir.Write("spi.log", "");
    sim::FileBoard board(dir.Path());

    EXPECT_EQ(Exchange(board, 0x16), (std::vector<std::uint8_t>{0x00, 0x02}));
    EXPECT_EQ(Exchange(board, 0x08), (std::vector<std::uint8_t>{0x00, 0x9A}));
    EXPECT_EQ(Exchange(board, 0x0D), (std::vector<std::uint8_t>{0x00, 0x00}));
    EXPECT_EQ(Exchange(board, 0x23), (std::vector<std::uint8_t>{0x00, 0x41}));
    // A byte that is no command loads 0x00; a command byte loads its answer.
    EXPECT_EQ(Exchange(board, 0x99), (std::vector<std::uint8_t>{0x00, 0x00}));
    std::uint8_t byte = 0x08;
    board.SpiDataRW(0, &byte, 1);
    byte = 0x42;
    board.SpiDataRW(0, &byte, 1);
    EXPECT_EQ(byte, 0x9A);

    EXPECT_EQ(dir.Read("spi.log"),
              "16 00\n00 02\n08 00\n00 9a\n0d 00\n00 00\n23 00\n00 41\n99 00\n00 00\n"
              "08 00\n42 9a\n");
}

TEST(FileBoardTest, SetUpCallsAreLoggedOnlyWhenTheLogExists) {
    TempDir dir;
    sim::FileBoard board(dir.Path());
    board.Setup();
    EXPECT_FALSE(std::filesystem::exists(dir / "board.log"));

    dir.Write("board.log", "");
    board.Setup();
    board.PinMode(1, 0);
    board.PinMode(4, 0);
    board.SpiSetup(0, 500000);
    EXPECT_EQ(dir.Read("board.log"),
              "wiringPiSetup\npinMode 1 0\npinMode 4 0\nwiringPiSPISetup 0 500000\n");
}

TEST(FileBoardTest, WithoutADirectoryTheModelAnswersAndNoButtonIsPressed) {
    sim::FileBoard board(std::nullopt);
    EXPECT_EQ(board.DigitalRead(1), 0);
    EXPECT_EQ(board.DigitalRead(4), 0);
    std::vector<std::uint8_t> upper = Exchange(board, 0x0D);
    std::vector<std::uint8_t> lower = Exchange(board, 0x23);
    int reading = upper[1] * 256 + lower[1];
    EXPECT_GE(reading, 200);
    EXPECT_LE(reading, 250);
}

TEST(SensorModelTest, ReadingsMoveWithinTheAdcRange) {
    std::uint16_t lowest = 0xFFFF, highest = 0;
    for (int ms = 0; ms < 20000; ms += 100) {
        std::uint16_t reading = sim::SensorModel::PotentiometerAt(std::chrono::milliseconds(ms));
        lowest = std::min(lowest, reading);
        highest = std::max(highest, reading);
        std::uint16_t temperature = sim::SensorModel::ThermometerAt(std::chrono::milliseconds(ms));
        EXPECT_GE(temperature, 220);
        EXPECT_LE(temperature, 226);
    }
    EXPECT_LE(lowest, 5);
    EXPECT_GE(highest, 1018);
}

// The model's tables against the curves they come from, worked out with the
// maths library, over three minutes (three drift periods, nine sweeps): each
// reading is the nearest count (either one where the curve is half-way).
TEST(SensorModelTest, ReadingsFollowTheirSineCurves) {
    const double pi = 3.14159265358979323846;
    for (int ms = 0; ms < 180000; ms += 50) {
        double seconds = static_cast<double>(ms / 100) / 10.0;
        double sweep = 511.5 + 511.5 * std::sin(2.0 * pi * seconds / 20.0);
        double drift = 223.0 + 3.0 * std::sin(2.0 * pi * seconds / 60.0);
        ASSERT_NEAR(sim::SensorModel::PotentiometerAt(std::chrono::milliseconds(ms)), sweep,
                    0.5 + 1e-9)
            << ms;
        ASSERT_NEAR(sim::SensorModel::ThermometerAt(std::chrono::milliseconds(ms)), drift,
                    0.5 + 1e-9)
            << ms;
    }
}

}  // namespace
