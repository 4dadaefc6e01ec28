// The push-button counter loop on scripted pin levels and virtual time.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "Quorvel.h"

namespace {

using namespace testsupport;
using Timeline = std::vector<std::string>;

class ButtonTest : public ChannelTest {};

TEST_F(ButtonTest, RaiseHeldForFourReadingsSendsOneToFour) {
    board_.ScriptPin(1, {1, 1, 1, 1});
    board_.StopAfter("digitalRead 1", 5);
    // The first reading comes at once; pin 4 is not read while pin 1 is high.
    EXPECT_EQ(
        Run(BtnIncDec),
        (Timeline{"digitalRead 1", "send 1",        "delay 500", "out PushButtonCount = 1\n",
                  "digitalRead 1", "send 2",        "delay 500", "out PushButtonCount = 2\n",
                  "digitalRead 1", "send 3",        "delay 500", "out PushButtonCount = 3\n",
                  "digitalRead 1", "send 4",        "delay 500", "out PushButtonCount = 4\n",
                  "digitalRead 1", "digitalRead 4", "delay 500", "out PushButtonCount = 4\n"}));
}

TEST_F(ButtonTest, OneLowerFromZeroSendsMinusOne) {
    board_.ScriptPin(4, {1});
    board_.StopAfter("digitalRead 1", 2);
    EXPECT_EQ(Run(BtnIncDec),
              (Timeline{"digitalRead 1", "digitalRead 4", "send -1", "delay 500",
                        "out PushButtonCount = -1\n", "digitalRead 1", "digitalRead 4", "delay 500",
                        "out PushButtonCount = -1\n"}));
}

TEST_F(ButtonTest, BothHeldOnlyRise) {
    board_.ScriptPin(1, {1, 1, 1});
    board_.ScriptPin(4, {1, 1, 1});
    board_.StopAfter("digitalRead 1", 3);
    Timeline timeline = Run(BtnIncDec);
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "digitalRead 4"), 0);
    EXPECT_EQ(timeline.back(), "out PushButtonCount = 3\n");
}

TEST_F(ButtonTest, NoPressSendsNothingAndStillPrintsEveryCycle) {
    board_.StopAfter("delay", 3);
    Timeline timeline = Run(BtnIncDec);
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "out PushButtonCount = 0\n"), 3);
    for (const std::string& event : timeline) {
        EXPECT_NE(event.rfind("send", 0), 0u) << event;
    }
    EXPECT_EQ(board_.VirtualMs(), 1500u);
}

}  // namespace
