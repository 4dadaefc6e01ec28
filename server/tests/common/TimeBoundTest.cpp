/*
 * Checks the conversions between time texts and microseconds since 1970 in UTC. ParseTimeBound
 * takes what a user may type, relative times included, and returns a normalised text or a fault.
 * ParseUtcMicros and FormatUtcMicros go to the number and back, and ReceivedAtReader reads one
 * exact form while it keeps the last second between calls. Relative times count from a fixed now,
 * so results don't depend on the clock.
 */
#include "common/TimeBound.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::server {
namespace {

// 2026-03-01T12:00:00Z, the "now" that relative times count back from.
constexpr std::int64_t kNow = 1772366400LL * 1000000;

// In each case exactly one of utc and fault is non-empty.
struct TimeCase {
    const char* text;
    const char* utc;    // the bound, or empty when refused
    const char* fault;  // what is wrong, or empty when taken
};

TEST(ParseTimeBound, TakesTheDocumentedFormsAndRefusesImpossibleTimes) {
    // An offset is subtracted to reach UTC, which may change the day or even the year: 23:30 at
    // -05:30 is 05:00 on the next day, here January 1. Of the century years 2000 has a February 29
    // and 1900 has none. With several parts out of range, as in 25:61:61, the hour is the one
    // named. -999999999d has the right shape, nine digits and a unit, but reaches back before year
    // 0000.
    const TimeCase cases[] = {
        // Dates and times, UTC unless an offset is given.
        {"2024-03-05", "2024-03-05T00:00:00.000000Z", ""},
        {"2024-03-05T13:07:09", "2024-03-05T13:07:09.000000Z", ""},
        {"2024-03-05T13:07:09Z", "2024-03-05T13:07:09.000000Z", ""},
        {"2024-03-05 13:07:09", "2024-03-05T13:07:09.000000Z", ""},
        {"2024-03-05T13:07:09.25", "2024-03-05T13:07:09.250000Z", ""},
        {"2024-03-05T13:07:09.123456Z", "2024-03-05T13:07:09.123456Z", ""},
        {"2024-03-05T13:07:09+01:00", "2024-03-05T12:07:09.000000Z", ""},
        {"2024-03-05T00:30:00+01:00", "2024-03-04T23:30:00.000000Z", ""},
        {"2024-12-31T23:30:00-05:30", "2025-01-01T05:00:00.000000Z", ""},
        {"2024-02-29", "2024-02-29T00:00:00.000000Z", ""},
        {"2000-02-29", "2000-02-29T00:00:00.000000Z", ""},
        {"2024-03-05T23:59:59.999999Z", "2024-03-05T23:59:59.999999Z", ""},
        // Back from now.
        {"-1h", "2026-03-01T11:00:00.000000Z", ""},
        {"-7d", "2026-02-22T12:00:00.000000Z", ""},
        {"-30m", "2026-03-01T11:30:00.000000Z", ""},
        {"-10s", "2026-03-01T11:59:50.000000Z", ""},
        {"-0s", "2026-03-01T12:00:00.000000Z", ""},
        // The calendar.
        {"2026-02-30", "", "February 2026 has no day 30"},
        {"2026-02-29", "", "February 2026 has no day 29"},
        {"1900-02-29", "", "February 1900 has no day 29"},
        {"2026-04-31", "", "April 2026 has no day 31"},
        {"2026-00-10", "", "month 0 is not 01..12"},
        {"2026-13-01", "", "month 13 is not 01..12"},
        {"2026-01-00", "", "January 2026 has no day 0"},
        {"2026-01-01T25:61:61", "", "hour 25 is not 00..23"},
        {"2026-01-01T23:61:00", "", "minute 61 is not 00..59"},
        {"2026-01-01T23:59:60", "", "second 60 is not 00..59"},
        {"2026-01-01T12:00:00+24:00", "", "offset must be 00:00..23:59"},
        {"2026-01-01T12:00:00+01:60", "", "offset must be 00:00..23:59"},
        // Shapes.
        {"", "", "not a date or time"},
        {"2024", "", "not a date or time"},
        {"2024-3-05", "", "not a date or time"},
        {"yesterday", "", "not a date or time"},
        {"25:61:61", "", "not a date or time"},
        {"2024-03-05X13:07:09", "", "the date must be followed by T or a blank"},
        {"2024-03-05T13:07", "", "the time of day must be HH:MM:SS"},
        {"2024-03-05T13:07:09.", "", "the fraction must have 1..6 digits"},
        {"2024-03-05T13:07:09.1234567", "", "the fraction must have 1..6 digits"},
        {"2024-03-05T13:07:09+0100", "", "the time must end with Z, +HH:MM or -HH:MM, or nothing"},
        {"2024-03-05T13:07:09 UTC", "", "the time must end with Z, +HH:MM or -HH:MM, or nothing"},
        {"-1", "", "a time back from now needs its unit: s, m, h or d"},
        {"-1w", "", "the unit of a time back from now must be s, m, h or d"},
        {"-1x5h", "", "a time back from now is -N with 1..9 digits and s, m, h or d"},
        {"-1234567890s", "", "a time back from now is -N with 1..9 digits and s, m, h or d"},
        {"-999999999d", "", "outside the years 0000..9999"},
    };
    for (const TimeCase& c : cases) {
        const TimeBound bound = ParseTimeBound(c.text, kNow);
        // Both fields are compared in every case, so a text that is taken must carry no fault and
        // a refused one no bound.
        EXPECT_EQ(bound.utc, c.utc) << c.text;
        EXPECT_EQ(bound.fault, c.fault) << c.text;
    }
}

TEST(ParseUtcMicros, ReadsReceivedAtBackAndRefusesRelativeTimes) {
    // One microsecond past now must survive both ways, so the last digit of the fraction is
    // neither rounded nor dropped.
    EXPECT_EQ(ParseUtcMicros("2026-03-01T12:00:00.000001Z"), kNow + 1);
    EXPECT_EQ(FormatUtcMicros(kNow + 1), "2026-03-01T12:00:00.000001Z");
    // Before 1970 the second is rounded down, not towards zero: -1 is second -1 with a fraction of
    // 999999.
    EXPECT_EQ(FormatUtcMicros(-1), "1969-12-31T23:59:59.999999Z");
    // This function is given no now to count back from, so a relative time has no value here.
    EXPECT_EQ(ParseUtcMicros("-1h"), std::nullopt);
    EXPECT_EQ(ParseUtcMicros("2026-02-30"), std::nullopt);
}

// One reader through a sequence of texts, each answered as ParseUtcMicros would for that exact
// form: the second kept from one text must never answer for another.
TEST(ReceivedAtReader, ReadsTheExactFormAndKeepsNoWrongSecond) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> micros;
    };
    // The order of the cases is part of the test. The third shares its second with the two before
    // it, so a match on the kept second must not excuse the bad fraction. Before the epoch the
    // fraction still counts forward: 23:59:59 is -1000000, and .25 makes it -750000. The last case
    // returns to an earlier second after others have replaced it.
    const Case cases[] = {
        {"2026-03-01T12:00:00.000001Z", kNow + 1},
        {"2026-03-01T12:00:00.999999Z", kNow + 999999},  // the same second
        {"2026-03-01T12:00:00.12a456Z", std::nullopt},   // the same second, no fraction
        {"2026-03-01T12:00:00.000001", std::nullopt},    // no Z
        {"2026-03-01T12:00:00Z", std::nullopt},          // no fraction
        {"2026-03-01 12:00:00.000001Z", std::nullopt},   // ParseUtcMicros takes it, in another form
        {"2026-03-01T12:00:01.000000Z", kNow + 1000000},  // the next second
        {"1969-12-31T23:59:59.500000Z", -500000},         // before the epoch
        {"1969-12-31T23:59:59.250000Z", -750000},         // and its second kept
        {"2026-03-01T12:00:00.000002Z", kNow + 2},
    };
    // Declared outside the loop on purpose: a new reader for each text would have no kept second
    // to get wrong.
    ReceivedAtReader reader;
    for (const Case& c : cases) EXPECT_EQ(reader.Micros(c.text), c.micros) << c.text;
}

}  // namespace
}  // namespace quorvel::server
