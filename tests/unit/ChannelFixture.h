// Runs one channel loop on the scripted board against a local socket and
// records, in order, the board calls, the messages sent and the console text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Net.h"
#include "ScriptedBoard.h"

namespace testsupport {

class ChannelTest : public ::testing::Test {
  protected:
    ChannelTest() {
        board_.OnCall([this] { Observe(); });
    }

    // Runs the loop until the board stops it; the timeline of what happened.
    std::vector<std::string> Run(const std::function<void(int)>& loop) {
        try {
            loop(pair_.writer.Fd());
        } catch (const StopLoop&) {
        }
        Observe();
        return board_.Timeline();
    }

    // Messages as "send <text>", console text as "out <text>".
    void Observe() {
        std::string bytes = pair_.reader.TakeAvailable();
        for (std::size_t begin = 0, end; (end = bytes.find('\0', begin)) != std::string::npos;
             begin = end + 1) {
            board_.Record("send " + bytes.substr(begin, end - begin));
        }
        std::string text = console_.Take();
        if (!text.empty()) {
            board_.Record("out " + text);
        }
    }

    CoutCapture console_;
    ScriptedBoard board_;
    SocketPair pair_ = MakeSocketPair();
};

}  // namespace testsupport
