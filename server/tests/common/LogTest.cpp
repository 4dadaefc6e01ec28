#include "common/Log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/TimeBound.h"

namespace quorvel::server {
namespace {

// The clock's text is that of the calendar for every instant, whichever second the thread
// formatted last: within one second, at its edges, over a day, a month and a leap day.
TEST(LogTest, TheClockTextIsTheCalendarsAcrossSecondsAndDays) {
    const std::int64_t day = 86400LL * 1000000;
    const std::int64_t march5 = 1709644029123456LL;  // 2024-03-05T13:07:09.123456Z
    const std::int64_t cases[] = {
        0,
        999999,
        1000000,
        march5,
        march5 + 1,
        march5 + 876543,
        march5 + 876544,
        march5 - 123456,
        march5 - 123457,
        march5 + day,
        1709251199999999LL,
        1709251200000000LL,  // the end of Feb 29 2024, then March 1
        1709164800000000LL,  // Feb 29 2024 itself
        march5,              // the same second again after others
    };
    for (const std::int64_t micros : cases) {
        SCOPED_TRACE(micros);
        EXPECT_EQ(UtcText(micros), FormatUtcMicros(micros));
    }
    EXPECT_EQ(UtcText(march5), "2024-03-05T13:07:09.123456Z");
}

}  // namespace
}  // namespace quorvel::server
