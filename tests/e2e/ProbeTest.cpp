// quorvel-probe, the wiring check, on the simulated board and without GPIO.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoardChoice.h"
#include "Child.h"
#include "ProgramFixture.h"
#include "TempDir.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

class ProbeTest : public ::testing::Test {
  protected:
    void Run(const std::vector<std::string>& arguments,
             std::map<std::string, std::string> environment = {}) {
        environment.merge(SimBoardEnvironment(dir_.Path().string()));
        std::vector<std::string> command{QUORVEL_PROBE_PROGRAM};
        command.insert(command.end(), arguments.begin(), arguments.end());
        probe_ = std::make_unique<Process>(TargetCommand(command), environment);
    }

    Ending End(milliseconds timeout = milliseconds(10000)) {
        std::optional<Ending> ending = probe_->Wait(timeout);
        if (!ending) {
            ADD_FAILURE() << "still running; stdout: " << probe_->Out();
            return Ending{};
        }
        return *ending;
    }

    // The lines of one sample with these files in place.
    std::string Sample(const std::string& raise, const std::string& lower,
                       const std::string& potentiometer, const std::string& thermometer) const {
        std::string dir = dir_.Path().string();
        return "raise button, wiringPi pin 1: " + dir + "/pin1, " + raise + "\n" +
               "lower button, wiringPi pin 4: " + dir + "/pin4, " + lower + "\n" +
               "potentiometer (commands 16 08): " + potentiometer + "\n" +
               "thermometer (commands 0d 23): " + thermometer + "\n";
    }

    std::string Header() const {
        std::string dir = dir_.Path().string();
        return "board: sim\nSPI channel 0: simulated peripheral, readings from " + dir +
               "/potentiometer and " + dir + "/thermometer, else the built-in model\n";
    }

    TempDir dir_;
    std::unique_ptr<Process> probe_;
};

TEST_F(ProbeTest, ShowsTheBoardTheButtonsAndOneExchangeWithEachSensor) {
    dir_.Write("pin4", "1\n");
    dir_.Write("potentiometer", "666\n");
    dir_.Write("thermometer", "65\n");
    dir_.Write("spi.log", "");
    Run({});
    Ending ending = End();
    EXPECT_TRUE(ExitedWith(ending, 0)) << Describe(ending) << probe_->Err();
    EXPECT_EQ(probe_->Out(), Header() + Sample("level 0 (released)", "level 1 (pressed)",
                                               "answer bytes 02 9a, reading 666",
                                               "answer bytes 00 41, reading 65"));
    EXPECT_EQ(probe_->Err(), "");
    // The program's exchange: command, then back what came in; twice per reading.
    EXPECT_EQ(dir_.Read("spi.log"), "16 00\n00 02\n08 00\n00 9a\n0d 00\n00 00\n23 00\n00 41\n");
}

TEST_F(ProbeTest, WatchRepeatsUntilInterruptedAndEndsWithStatusZero) {
    dir_.Write("potentiometer", "65535\n");
    dir_.Write("thermometer", "256\n");
    Run({"--watch"});
    const std::string released =
        Sample("level 0 (released)", "level 0 (released)", "answer bytes ff ff, reading 65535",
               "answer bytes 01 00, reading 256");
    ASSERT_TRUE(probe_->WaitForOut(Header() + released, milliseconds(10000))) << probe_->Out();
    dir_.Write("pin1", "1");
    const std::string pressed =
        Sample("level 1 (pressed)", "level 0 (released)", "answer bytes ff ff, reading 65535",
               "answer bytes 01 00, reading 256");
    ASSERT_TRUE(probe_->WaitForOut("\n" + pressed, milliseconds(10000))) << probe_->Out();
    probe_->Signal(SIGINT);
    Ending ending = End();
    EXPECT_TRUE(ExitedWith(ending, 0)) << Describe(ending);
    EXPECT_EQ(probe_->Err(), "");
    // Whole samples only, one empty line between them.
    std::string out = probe_->Out();
    ASSERT_EQ(out.rfind(Header(), 0), 0u);
    std::string samples = out.substr(Header().size());
    while (!samples.empty()) {
        std::string next = samples.rfind(released, 0) == 0 ? released : pressed;
        ASSERT_EQ(samples.rfind(next, 0), 0u) << Escaped(samples);
        samples.erase(0, next.size());
        if (!samples.empty()) {
            ASSERT_EQ(samples[0], '\n');
            samples.erase(0, 1);
        }
    }
}

TEST_F(ProbeTest, HelpVersionAndUsage) {
    const std::string usage = "usage: quorvel-probe [--watch] [--help] [--version]\n";
    Run({"--help"});
    Ending ending = End();
    EXPECT_TRUE(ExitedWith(ending, 0)) << Describe(ending);
    EXPECT_EQ(probe_->Out().rfind(usage + "\n", 0), 0u);
    EXPECT_NE(probe_->Out().find("--watch"), std::string::npos);
    EXPECT_EQ(probe_->Err(), "");

    Run({"--version"});
    ending = End();
    EXPECT_TRUE(ExitedWith(ending, 0)) << Describe(ending);
    EXPECT_EQ(probe_->Out(), std::string("quorvel-probe ") + QUORVEL_VERSION + "\n");

    // A command line it does not take is a usage error: status 2, nothing probed.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--bogus"}, {"--watch", "--wath"}, {"pin1"}}) {
        Run(arguments);
        ending = End();
        EXPECT_TRUE(ExitedWith(ending, 2)) << Describe(ending) << " for " << arguments.back();
        EXPECT_EQ(probe_->Err(),
                  "quorvel-probe: unknown argument '" + arguments.back() + "'\n" + usage);
        EXPECT_EQ(probe_->Out(), "");
    }
}

TEST_F(ProbeTest, ReportsTheBoardsFailureInOneLine) {
    Run({}, {{"QUORVEL_BOARD", "pi"}});
    Ending ending = End();
    EXPECT_TRUE(ExitedWith(ending, 1)) << Describe(ending);
    EXPECT_EQ(probe_->Err(), UnknownBoardReport("pi"));
    EXPECT_EQ(probe_->Out(), "");

    if (kRealBoard != "linux" || HasGpioChip()) {
        GTEST_SKIP() << "no kernel board, or a machine with GPIO chips";
    }
    Run({"--watch"}, {{"QUORVEL_BOARD", "linux"}});
    ending = End();
    EXPECT_TRUE(ExitedWith(ending, 1)) << Describe(ending);
    EXPECT_EQ(probe_->Out(), "board: linux\n");
    EXPECT_EQ(probe_->Err(), kNoChipReport);
}

}  // namespace
