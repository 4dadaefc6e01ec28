// Which board the program runs on: QUORVEL_BOARD in its environment.
#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "BoardChoice.h"
#include "ProgramFixture.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

TEST_F(ProgramTest, SimInTheEnvironmentRunsOnTheSimulatedBoard) {
    simDir_.Write("board.log", "");
    simDir_.Write("potentiometer", "666\n");
    Start({"127.0.0.1", listener_.PortText()}, {{"QUORVEL_BOARD", "sim"}});
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    for (const Connection& channel : channels) {
        EXPECT_TRUE(channel.IsOpen());
    }
    EXPECT_EQ(channels[2].ReadMessage(milliseconds(5000)), "Potentiometer666");
    EXPECT_EQ(simDir_.Read("board.log"),
              "wiringPiSetup\npinMode 1 0\npinMode 4 0\nwiringPiSPISetup 0 500000\n");
}

TEST_F(ProgramTest, WithoutItTheRealBoardIsUsed) {
    if (kRealBoard != "linux") {
        GTEST_SKIP() << "this build's board without QUORVEL_BOARD is " << kRealBoard;
    }
    if (HasGpioChip()) {
        GTEST_SKIP() << "this machine has GPIO chips";
    }
    simDir_.Write("board.log", "");
    ::unsetenv("QUORVEL_BOARD");
    // Absent, then empty: both mean the build's real board.
    const std::map<std::string, std::string> environments[] = {
        {{"QUORVEL_SIM_DIR", simDir_.Path().string()}},
        {{"QUORVEL_SIM_DIR", simDir_.Path().string()}, {"QUORVEL_BOARD", ""}},
    };
    for (const auto& environment : environments) {
        program_ = std::make_unique<Process>(ProgramCommand({"127.0.0.1", listener_.PortText()}),
                                             environment);
        Ending ending = WaitForEnd();
        EXPECT_TRUE(ExitedWith(ending, 1)) << Describe(ending);
        EXPECT_EQ(program_->Err(), kNoChipReport);
        EXPECT_EQ(program_->Out(), "");
    }
    // Nothing connected and the simulated board saw nothing.
    EXPECT_FALSE(listener_.Accept(milliseconds(200)));
    EXPECT_EQ(simDir_.Read("board.log"), "");
}

TEST_F(ProgramTest, ABoardThisBuildDoesNotHaveIsOneLineAndStatusOne) {
    for (std::string name : {"pi", "SIM", "linux ", "wiringPi"}) {
        if (name == kRealBoard) {
            continue;
        }
        Start({"127.0.0.1", listener_.PortText()}, {{"QUORVEL_BOARD", name}});
        Ending ending = WaitForEnd();
        EXPECT_TRUE(ExitedWith(ending, 1)) << name << ": " << Describe(ending);
        EXPECT_EQ(program_->Err(), UnknownBoardReport(name));
    }
    EXPECT_FALSE(listener_.Accept(milliseconds(200)));
}

}  // namespace
