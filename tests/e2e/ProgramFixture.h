// Runs the built program on the simulated board against a loopback data server.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Child.h"
#include "Net.h"
#include "TempDir.h"

namespace testsupport {

class ProgramTest : public ::testing::Test {
protected:
    // Starts the program with these arguments and the simulated board in
    // simDir_, unless environment says otherwise.
    void Start(const std::vector<std::string>& arguments,
               std::map<std::string, std::string> environment = {}) {
        environment.merge(SimBoardEnvironment(simDir_.Path().string()));
        program_ = std::make_unique<Process>(ProgramCommand(arguments), environment);
    }

    // Starts the program against the fixture's listener.
    void StartAgainstListener(std::map<std::string, std::string> environment = {}) {
        Start({"127.0.0.1", listener_.PortText()}, std::move(environment));
    }

    // Waits for the program's end, which must come within the time-out.
    Ending WaitForEnd(milliseconds timeout = milliseconds(10000)) {
        std::optional<Ending> ending = program_->Wait(timeout);
        if (!ending) {
            ADD_FAILURE() << "still running after " << timeout.count() << " ms; stderr: "
                          << program_->Err();
            return Ending{};
        }
        return *ending;
    }

    TempDir simDir_;
    LoopbackListener listener_;
    std::unique_ptr<Process> program_;
};

inline bool ExitedWith(const Ending& ending, int code) {
    return ending.exited && ending.code == code;
}

}  // namespace testsupport
