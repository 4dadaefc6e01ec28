// The SPI exchange and the sensor sampling loop on the scripted board.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "Child.h"
#include "Quorvel.h"

namespace {

using namespace testsupport;
using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

class SpiDataRWTest : public ChannelTest {};

TEST_F(SpiDataRWTest, EchoesTheAnswerInBaseSixteenAndReturnsIt) {
    const struct {
        std::uint8_t answer;
        const char* caption;
        std::string echo;
    } cases[] = {
        {0x00, "UB = ", "UB = 0\t\t\t"},  {0x0A, "UB = ", "UB = a\t\t\t"},
        {0x2C, "UB = ", "UB = 2c\t\t\t"}, {0xFF, "LB = ", "LB = ff\t\t\t"},
        {0x10, "", "10\t\t\t"},
    };
    for (const auto& test : cases) {
        board_.sensors.potentiometer = static_cast<std::uint16_t>(test.answer << 8);
        unsigned char uchAnswer = 0x5A;
        SpiDataRW(0x16, uchAnswer, test.caption);
        EXPECT_EQ(console_.Take(), test.echo);
        EXPECT_EQ(uchAnswer, test.answer);
    }
}

TEST_F(SpiDataRWTest, SecondTransferSendsWhatTheFirstReceived) {
    board_.sensors.potentiometer = 0x2C34;
    // Leaves the potentiometer's upper byte loaded in the peripheral.
    unsigned char uchPrime = 0x16;
    board_.SpiDataRW(0, &uchPrime, 1);

    unsigned char uchAnswer = 0;
    SpiDataRW(0x08, uchAnswer, "LB = ");
    EXPECT_EQ(board_.SpiSent(), (Bytes{0x16, 0x08, 0x2C}));
    EXPECT_EQ(uchAnswer, 0x34);
}

TEST_F(SpiDataRWTest, LeavesTheConsoleInDecimal) {
    std::ios::fmtflags before = std::cout.flags();
    unsigned char uchAnswer = 0;
    SpiDataRW(0x16, uchAnswer, "UB = ");
    std::cout << 26;
    EXPECT_EQ(std::cout.flags(), before);
    EXPECT_EQ(console_.Take(), "UB = 0\t\t\t26");
}

class SpiMasterTest : public ChannelTest {};

TEST_F(SpiMasterTest, WorkedExampleGivesItsLinesAndMessages) {
    board_.sensors.potentiometer = 0x029A;
    board_.sensors.thermometer = 0x0041;
    board_.StopAfter("spi", 8);
    Run(SpiMaster);
    EXPECT_EQ(board_.Timeline().front(), "wiringPiSPISetup 0 500000");
    const std::vector<std::string>& timeline = board_.Timeline();
    std::string console, messages;
    for (const std::string& event : timeline) {
        if (event.rfind("out ", 0) == 0) {
            console += event.substr(4);
        } else if (event.rfind("send ", 0) == 0) {
            messages += event.substr(5) + "|";
        }
    }
    EXPECT_EQ(console,
              "UB = 2\t\t\tLB = 9a\t\t\tDec Val Potentiometer = 666\n"
              "UB = 0\t\t\tLB = 41\t\t\tDec Val Thermometer = 65\n\n");
    EXPECT_EQ(messages, "Potentiometer666|Thermometer65|");
}

TEST_F(SpiMasterTest, ReadingsAreUnsignedSixteenBitValues) {
    const struct {
        std::uint16_t potentiometer, thermometer;
        std::string messages;
    } cases[] = {
        {0x0100, 0x0001, "Potentiometer256\0Thermometer1\0"s},
        {0xFFFF, 0x0000, "Potentiometer65535\0Thermometer0\0"s},
        {0x8000, 0x80FF, "Potentiometer32768\0Thermometer33023\0"s},
    };
    for (const auto& test : cases) {
        ScriptedBoard board;
        board.sensors.potentiometer = test.potentiometer;
        board.sensors.thermometer = test.thermometer;
        board.StopAfter("spi", 8);
        SocketPair pair = MakeSocketPair();
        try {
            SpiMaster(pair.writer.Fd());
        } catch (const StopLoop&) {
        }
        EXPECT_EQ(Escaped(pair.reader.TakeAvailable()), Escaped(test.messages));
    }
    console_.Take();
}

TEST_F(SpiMasterTest, EachCycleSendsEightBytesInOrder) {
    // A peripheral that answers every transfer with the next byte from 0xA0,
    // so every byte sent back is visible.
    std::uint8_t next = 0xA0;
    board_.RespondWith([&next](std::uint8_t) { return next++; });
    board_.StopAfter("spi", 16);
    auto started = std::chrono::steady_clock::now();
    Run(SpiMaster);
    auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(board_.SpiSent(), (Bytes{0x16, 0xA0, 0x08, 0xA2, 0x0D, 0xA4, 0x23, 0xA6,  //
                                       0x16, 0xA8, 0x08, 0xAA, 0x0D, 0xAC, 0x23, 0xAE}));
    std::string messages;
    for (const std::string& event : board_.Timeline()) {
        if (event.rfind("send ", 0) == 0) {
            messages += event.substr(5) + "|";
        }
    }
    // 0xA1A3, 0xA5A7, then 0xA9AB, 0xADAF.
    EXPECT_EQ(messages, "Potentiometer41379|Thermometer42407|Potentiometer43435|Thermometer44463|");
    // One pause of 200 ms lies between the two cycles.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST_F(SpiMasterTest, FailedPotentiometerWriteEndsBeforeTheThermometer) {
    board_.sensors.potentiometer = 0x029A;
    pair_.reader.Close();
    ChildResult result = RunInChild([this] {
        console_.Restore();
        SpiMaster(pair_.writer.Fd());
    });
    EXPECT_TRUE(result.ending.exited && result.ending.code == 1) << Describe(result.ending);
    EXPECT_EQ(result.err, "write: Broken pipe\n");
    EXPECT_EQ(result.out, "UB = 2\t\t\tLB = 9a\t\t\tDec Val Potentiometer = 666\n");
}

}  // namespace
