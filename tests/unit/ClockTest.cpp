// The clock loop: cadence, the text of the time messages and its failures.
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "Child.h"
#include "FakeTime.h"
#include "Quorvel.h"

namespace {

using namespace testsupport;
using Timeline = std::vector<std::string>;

class ClockTest : public ChannelTest {
  protected:
    void SetUp() override { savedTz_ = std::getenv("TZ") ? std::getenv("TZ") : ""; }
    void TearDown() override {
        PinTime(std::nullopt);
        setenv("TZ", savedTz_.c_str(), 1);
        tzset();
    }
    void SetZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

    // The first time message of a fresh loop in a zone at an instant.
    std::string FirstMessage(const char* zone, std::time_t instant) {
        SetZone(zone);
        PinTime(instant);
        ScriptedBoard board;
        board.StopAfter("delay", 1);
        SocketPair pair = MakeSocketPair();
        try {
            TimeAndDate(pair.writer.Fd());
        } catch (const StopLoop&) {
        }
        return pair.reader.ReadMessage(std::chrono::milliseconds(0)).value_or("(none)");
    }

    std::string savedTz_;
};

// 2024-03-05 04:07:09 UTC, a Tuesday.
const std::time_t kMarchFifth = 1709611629;

TEST_F(ClockTest, WaitsFiveSecondsBeforeEveryMessage) {
    SetZone("UTC0");
    PinTime(kMarchFifth);
    board_.StopAfter("delay", 2);
    EXPECT_EQ(Run(TimeAndDate), (Timeline{"delay 5000", "send Tue, 05 Mar 2024 04:07:09 +0000",
                                          "delay 5000", "send Tue, 05 Mar 2024 04:07:09 +0000"}));
}

TEST_F(ClockTest, FormatsLocalTimeWithItsOffset) {
    const struct {
        const char* zone;
        std::time_t instant;
        const char* text;
    } cases[] = {
        {"UTC0", kMarchFifth, "Tue, 05 Mar 2024 04:07:09 +0000"},
        {"EST5", kMarchFifth, "Mon, 04 Mar 2024 23:07:09 -0500"},
        {"<+0545>-5:45", kMarchFifth, "Tue, 05 Mar 2024 09:52:09 +0545"},
        {"<-0930>9:30", kMarchFifth, "Mon, 04 Mar 2024 18:37:09 -0930"},
        // Daylight-saving time in Central Europe begins at 01:00 UTC on 31 March 2024.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799, "Sun, 31 Mar 2024 01:59:59 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, "Sun, 31 Mar 2024 03:00:00 +0200"},
        // After the 32-bit time_t ends.
        {"UTC0", 2147483648, "Tue, 19 Jan 2038 03:14:08 +0000"},
        {"UTC0", 946684800 + 12 * 86400 + 13 * 3600 + 14 * 60 + 15,
         "Thu, 13 Jan 2000 13:14:15 +0000"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(FirstMessage(test.zone, test.instant), test.text) << test.zone;
    }
}

TEST_F(ClockTest, EveryWeekdayAndMonthHasItsEnglishName) {
    std::vector<std::string> texts;
    // Thirteen instants 31 days apart cover every month and every weekday.
    for (int step = 0; step < 13; ++step) {
        texts.push_back(FirstMessage("UTC0", kMarchFifth + step * 31 * 86400));
    }
    std::regex form(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [+-][0-9]{4}");
    std::set<std::string> weekdays, months;
    for (const std::string& text : texts) {
        EXPECT_EQ(text.size(), 31u) << text;
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        weekdays.insert(text.substr(0, 3));
        months.insert(text.substr(8, 3));
    }
    EXPECT_EQ(weekdays.size(), 7u);
    EXPECT_EQ(months.size(), 12u);
}

TEST_F(ClockTest, UnconvertibleTimeIsTheLocaltimeReport) {
    SetZone("UTC0");
    // No year of an int holds this instant.
    PinTime(std::numeric_limits<std::time_t>::max());
    SocketPair pair = MakeSocketPair();
    ChildResult result = RunInChild([&] {
        ScriptedBoard board;
        TimeAndDate(pair.writer.Fd());
    });
    EXPECT_TRUE(result.ending.exited && result.ending.code == 1) << Describe(result.ending);
    EXPECT_EQ(result.err, "localtime: Value too large for defined data type\n");
    EXPECT_EQ(pair.reader.TakeAvailable(), "");
}

}  // namespace
