// The three channels of the running program, as the data server and the
// console see them.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every message that arrives within the window.
std::vector<std::string> MessagesFor(Connection& connection, milliseconds window) {
    std::vector<std::string> messages;
    auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        std::optional<std::string> message = connection.ReadMessage(left);
        if (!message) {
            break;
        }
        messages.push_back(*message);
    }
    return messages;
}

TEST_F(ProgramTest, RaiseHeldFromTheStartCountsOneToFour) {
    simDir_.Write("pin1", "1\n");
    StartAgainstListener();
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));

    std::vector<std::string> counts;
    while (counts.size() < 4) {
        std::optional<std::string> count = channels[0].ReadMessage(milliseconds(3000));
        ASSERT_TRUE(count) << "after " << counts.size() << " counts";
        counts.push_back(*count);
    }
    simDir_.Write("pin1", "0\n");
    std::vector<std::string> later = MessagesFor(channels[0], milliseconds(1200));
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(later.empty()) << later.front();

    // The channels share the console without a lock, so another channel's text may land
    // inside a counter line: only whole ones are read, each value once.
    const std::string out = program_->Out();
    const std::regex whole("PushButtonCount = (-?[0-9]+)\n");
    std::vector<int> shown;
    for (std::sregex_iterator it(out.begin(), out.end(), whole), end; it != end; ++it) {
        const int value = std::stoi((*it)[1]);
        if (shown.empty() || shown.back() != value) shown.push_back(value);
    }
    // 1 to 4 in order, of which one line cut that way may be missing.
    const std::vector<int> counted{1, 2, 3, 4};
    EXPECT_TRUE(std::includes(counted.begin(), counted.end(), shown.begin(), shown.end()) &&
                std::is_sorted(shown.begin(), shown.end()))
        << out;
    EXPECT_GE(shown.size(), 3u) << out;
    EXPECT_EQ(shown.empty() ? 0 : shown.back(), 4) << out;
}

// A pin file made while the program runs, long after the board last found it
// missing, acts at the next sample. The counter channel reads the pins right
// after it prints its line, then waits 500 ms: a file written 250 ms after a
// line is read at the next cycle, so the line that follows the write is the
// last 0 and the next one shows the press.
TEST_F(ProgramTest, APinFileMadeLaterActsAtTheNextSample) {
    StartAgainstListener();
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    auto counterLines = [this] {
        std::size_t count = 0;
        for (std::size_t at = 0;
             (at = program_->Out().find("PushButtonCount = ", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    };
    // Several samples with the file missing, then the moment of a line.
    std::this_thread::sleep_for(milliseconds(1200));
    std::size_t seen = counterLines();
    auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
    while (counterLines() == seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(250));
    std::size_t before = program_->Out().size();
    simDir_.Write("pin1", "1\n");
    ASSERT_EQ(channels[0].ReadMessage(milliseconds(3000)).value_or("(none)"), "1");
    std::this_thread::sleep_for(milliseconds(700));  // its counter line

    std::vector<std::string> shown;
    for (const std::string& line : Lines(program_->Out().substr(before))) {
        std::size_t at = line.find("PushButtonCount = ");
        if (at != std::string::npos) {
            shown.push_back(line.substr(at + 18));
        }
    }
    ASSERT_GE(shown.size(), 2u) << program_->Out().substr(before);
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 2),
              (std::vector<std::string>{"0", "1"}));
}

TEST_F(ProgramTest, LowerButtonCountsBelowZero) {
    StartAgainstListener();
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    simDir_.Write("pin4", "1");
    std::optional<std::string> first = channels[0].ReadMessage(milliseconds(3000));
    std::optional<std::string> second = channels[0].ReadMessage(milliseconds(3000));
    EXPECT_EQ(first.value_or("(none)"), "-1");
    EXPECT_EQ(second.value_or("(none)"), "-2");
}

TEST_F(ProgramTest, SensorChannelSendsAlternatingReadingsWithTheirConsoleLines) {
    simDir_.Write("potentiometer", "666\n");
    simDir_.Write("thermometer", "65\n");
    simDir_.Write("spi.log", "");
    StartAgainstListener();
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));

    std::vector<std::string> messages = MessagesFor(channels[2], milliseconds(2000));
    // A little under five cycles a second, two messages a cycle.
    EXPECT_GE(messages.size(), 12u);
    EXPECT_LE(messages.size(), 22u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i], i % 2 == 0 ? "Potentiometer666" : "Thermometer65") << i;
    }

    EXPECT_NE(program_->Out().find("UB = 2\t\t\tLB = 9a\t\t\tDec Val Potentiometer = 666\n"
                                   "UB = 0\t\t\tLB = 41\t\t\tDec Val Thermometer = 65\n\n"),
              std::string::npos)
        << Escaped(program_->Out());

    // Eight transfers a cycle: each command, then the byte it brought back.
    std::vector<std::string> transfers = Lines(simDir_.Read("spi.log"));
    ASSERT_GE(transfers.size(), 16u);
    const char* commands[] = {"16", "08", "0d", "23"};
    for (std::size_t i = 0; i + 1 < transfers.size(); i += 2) {
        EXPECT_EQ(transfers[i].substr(0, 2), commands[(i / 2) % 4]) << "transfer " << i;
        EXPECT_EQ(transfers[i + 1].substr(0, 2), transfers[i].substr(3, 2)) << "transfer " << i;
    }
}

TEST_F(ProgramTest, ClockSendsLocalTimeEveryFiveSeconds) {
    StartAgainstListener({{"TZ", "UTC0"}});
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    EXPECT_EQ(channels[1].ReadFor(milliseconds(4000)), "") << "before five seconds";

    std::optional<std::string> first = channels[1].ReadMessage(milliseconds(3000));
    std::optional<std::string> second = channels[1].ReadMessage(milliseconds(7000));
    ASSERT_TRUE(first && second);
    std::regex form(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\+0000");
    std::time_t stamps[2];
    int index = 0;
    for (const std::string* text : {&*first, &*second}) {
        EXPECT_TRUE(std::regex_match(*text, form)) << *text;
        std::tm parsed{};
        ASSERT_NE(strptime(text->c_str(), "%a, %d %b %Y %T", &parsed), nullptr) << *text;
        stamps[index++] = timegm(&parsed);
    }
    EXPECT_LE(std::llabs(static_cast<long long>(stamps[1] - std::time(nullptr))), 2);
    EXPECT_GE(stamps[1] - stamps[0], 5);
    EXPECT_LE(stamps[1] - stamps[0], 6);
}

TEST_F(ProgramTest, ServerClosingAConnectionEndsTheProgramWithTheWriteReport) {
    simDir_.Write("pin1", "1");
    StartAgainstListener();
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    ASSERT_EQ(channels[0].ReadMessage(milliseconds(3000)).value_or("(none)"), "1");
    channels[0].Close();

    Ending ending = WaitForEnd();
    EXPECT_TRUE(ExitedWith(ending, 1)) << Describe(ending);
    EXPECT_EQ(program_->Err(), "write: Broken pipe\n");
}

// The press that follows the server's close of a quiet channel 0 must not be
// shown as counted and then lost: the program ends at that press, before its
// counter line.
TEST_F(ProgramTest, PressAfterTheServerClosedChannelZeroEndsTheProgramUnshown) {
    StartAgainstListener();
    std::array<Connection, 3> channels = AcceptChannels(listener_, milliseconds(10000));
    channels[0].Close();
    std::this_thread::sleep_for(milliseconds(200));
    simDir_.Write("pin1", "1");

    Ending ending = WaitForEnd();
    EXPECT_TRUE(ExitedWith(ending, 1)) << Describe(ending);
    EXPECT_EQ(program_->Err(), "write: Broken pipe\n");
    EXPECT_EQ(program_->Out().find("PushButtonCount = 1"), std::string::npos)
        << Escaped(program_->Out());
}

}  // namespace
