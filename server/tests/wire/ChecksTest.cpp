/*
 * Checks the validators for what a client sends: the greeting that picks a channel, then counts,
 * times and readings, one form per channel. Each parser returns a value or a fault text, and
 * CheckMessage chooses the parser by channel number and puts the outcome into one common result.
 * Tables cover the limits of counts and readings. Times are also checked by a round trip, in which
 * a known instant is formatted as a client would and must parse back to the same second and
 * offset.
 */
#include "wire/Checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace quorvel::server {
namespace {

// The match is exact, including case and the single closing newline; a missing, doubled or CRLF
// line end gives no channel.
TEST(ParseGreeting, NamesTheChannel) {
    EXPECT_EQ(ParseGreeting("ZERO\n"), 0);
    EXPECT_EQ(ParseGreeting("ONE\n"), 1);
    EXPECT_EQ(ParseGreeting("TWO\n"), 2);
    for (const char* bad : {"", "ZERO", "zero\n", "ZERO\n\n", " ONE\n", "THREE\n", "TWO\r\n"}) {
        EXPECT_EQ(ParseGreeting(bad), std::nullopt) << bad;
    }
}

// A value written as {} in the table is an empty optional and means the text must be refused.
struct CountCase {
    const char* text;
    std::optional<std::int32_t> value;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CountTable : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountTable, ParsesOnlyTheClientsDecimalForm) {
    const auto parsed = ParseCount(GetParam().text);
    EXPECT_EQ(parsed.value, GetParam().value);
    // Exactly one of the two is set: a fault without a value, or a value without a fault.
    EXPECT_EQ(parsed.fault.empty(), parsed.value.has_value());
}

// Both ends of the 32-bit range parse and the next number beyond each is refused. The lowest value
// is written as -2147483647 - 1 because 2147483648 doesn't fit a 32-bit int. Each number has one
// spelling, so "-0", "01" and "+1" are refused along with blanks and trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountTable,
    ::testing::Values(CountCase{"0", 0}, CountCase{"1", 1}, CountCase{"-3", -3},
                      CountCase{"2147483647", 2147483647},
                      CountCase{"-2147483648", -2147483647 - 1}, CountCase{"2147483648", {}},
                      CountCase{"-2147483649", {}}, CountCase{"99999999999999999999", {}},
                      CountCase{"", {}}, CountCase{"-", {}}, CountCase{"-0", {}},
                      CountCase{"01", {}}, CountCase{"00", {}}, CountCase{"-01", {}},
                      CountCase{"+1", {}}, CountCase{" 1", {}}, CountCase{"1 ", {}},
                      CountCase{"1a", {}}, CountCase{"--1", {}}, CountCase{"1.0", {}}));

// The value is compared only when label is set; in the refused rows its 0 is a filler.
struct ReadingCase {
    const char* text;
    const char* label;  // nullptr: invalid
    std::uint16_t value;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ReadingTable : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(ReadingTable, ParsesLabelAndValue) {
    const ReadingCase& c = GetParam();
    const auto parsed = ParseReading(c.text);
    // Refused rows end here, since there is no parsed value to look into below.
    if (c.label == nullptr) {
        EXPECT_FALSE(parsed.value) << "accepted " << c.text;
        EXPECT_FALSE(parsed.fault.empty());
        return;
    }
    ASSERT_TRUE(parsed.value) << parsed.fault;
    EXPECT_EQ(parsed.value->label, c.label);
    EXPECT_EQ(parsed.value->value, c.value);
}

// Values span 0 to 65535, and 65536 is refused rather than wrapped to 0. Labels must match in full
// and in case, and the digits follow directly without sign, blank or leading zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingTable,
    ::testing::Values(
        ReadingCase{"Potentiometer0", "Potentiometer", 0},
        ReadingCase{"Thermometer65535", "Thermometer", 65535},
        ReadingCase{"Potentiometer666", "Potentiometer", 666},
        ReadingCase{"Thermometer65", "Thermometer", 65},
        ReadingCase{"Potentiometer65536", nullptr, 0}, ReadingCase{"Thermometer100000", nullptr, 0},
        ReadingCase{"Thermometer", nullptr, 0}, ReadingCase{"Potentiometer007", nullptr, 0},
        ReadingCase{"Thermometer+1", nullptr, 0}, ReadingCase{"Potentiometer-1", nullptr, 0},
        ReadingCase{"Potentiometer 1", nullptr, 0}, ReadingCase{"thermometer1", nullptr, 0},
        ReadingCase{"Thermo1", nullptr, 0}, ReadingCase{"Humidity3", nullptr, 0},
        ReadingCase{"12", nullptr, 0}, ReadingCase{"", nullptr, 0}));

// The client's own formatting: strftime in the C locale on the local time
// that an offset of offsetMinutes gives, followed by that offset.
std::string ClientText(std::int64_t utc, int offsetMinutes) {
    // Adding the offset first lets gmtime_r produce the local clock fields without depending on
    // the time zone of the machine running the test.
    const std::time_t local = static_cast<std::time_t>(utc + offsetMinutes * 60);
    std::tm tm{};
    gmtime_r(&local, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %T", &tm);
    // The sign is printed on its own, so hours and minutes must come from a positive number. For
    // -300 that gives '-', 300 / 60 = 5 and 300 % 60 = 0, hence " -0500"; for 345 it gives "
    // +0545".
    const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char offset[16];
    std::snprintf(offset, sizeof offset, " %c%02d%02d", offsetMinutes < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    return std::string(buf) + offset;
}

// Every weekday of every month, with the offsets that matter, must give back the instant.
TEST(ParseTime, EveryWeekdayMonthAndOffsetGivesTheInstant) {
    const std::int64_t jan1st2024 = 1704067200;  // a Monday
    // Offsets in minutes: zero, both signs, one that isn't a whole hour (345 is +0545), and the
    // wide ones -1200 and +1400, which can move the local date to a neighbouring day.
    for (int offset : {0, -300, 345, 60, -720, 840}) {
        for (int month = 0; month < 12; ++month) {
            for (int day = 0; day < 7; ++day) {
                // Steps of 31 days from 1 January land early in each month of 2024, drifting only
                // from the 1st to 7 December, and the seven days that follow each step cover all
                // weekdays. The 3723 seconds make the time 01:02:03, so swapped hour, minute and
                // second fields would show.
                const std::int64_t utc = jan1st2024 + (month * 31 + day) * 86400 + 3723;
                const std::string text = ClientText(utc, offset);
                const auto parsed = ParseTime(text);
                ASSERT_TRUE(parsed.value) << text << ": " << parsed.fault;
                EXPECT_EQ(parsed.value->utcSeconds, utc) << text;
                EXPECT_EQ(parsed.value->offsetMinutes, offset) << text;
            }
        }
    }
}

TEST(ParseTime, KnownInstants) {
    // The offset is subtracted to reach UTC: 14:07:09 at +0100 is 13:07:09Z.
    const auto parsed = ParseTime("Tue, 05 Mar 2024 14:07:09 +0100");
    ASSERT_TRUE(parsed.value) << parsed.fault;
    EXPECT_EQ(FormatUtc(parsed.value->utcSeconds), "2024-03-05T13:07:09Z");
    // Both this and the next text name the epoch itself, once from each side: 05:45 less 5 h 45
    // min, and 19:00 on the day before plus 5 h.
    const auto nepal = ParseTime("Thu, 01 Jan 1970 05:45:00 +0545");
    ASSERT_TRUE(nepal.value) << nepal.fault;
    EXPECT_EQ(nepal.value->utcSeconds, 0);
    const auto west = ParseTime("Wed, 31 Dec 1969 19:00:00 -0500");
    ASSERT_TRUE(west.value) << west.fault;
    EXPECT_EQ(west.value->utcSeconds, 0);
    // Second 60 is accepted as a leap second and counts as the first second of the next minute,
    // which here carries over into 1 March.
    const auto leap = ParseTime("Thu, 29 Feb 2024 23:59:60 +0000");
    ASSERT_TRUE(leap.value) << leap.fault;
    EXPECT_EQ(FormatUtc(leap.value->utcSeconds), "2024-03-01T00:00:00Z");
}

TEST(ParseTime, RejectsTextsThatAreNotTheClientsForm) {
    for (const char* bad : {
             "Mon, 05 Mar 2024 14:07:09 +0100",   // 5 March 2024 was a Tuesday
             "Tue, 5 Mar 2024 14:07:09 +0100",    // one-digit day
             "Tue 05 Mar 2024 14:07:09 +0100",    // no comma
             "Tue,  05 Mar 2024 14:07:09 +0100",  // two blanks
             "tue, 05 Mar 2024 14:07:09 +0100",   // lower case weekday
             "Tue, 05 MAR 2024 14:07:09 +0100",   // upper case month
             "Tue, 05 Mar 2024 14:07:09 0100",    // no sign
             "Tue, 05 Mar 2024 14:07:09 +01:00",  // colon in the offset
             "Tue, 05 Mar 2024 14:07:09 +0160",   // 60 offset minutes
             "Tue, 05 Mar 2024 24:00:00 +0100",   // hour 24
             "Tue, 05 Mar 2024 14:60:09 +0100",   // minute 60
             "Tue, 05 Mar 2024 14:07:61 +0100",   // second 61
             "Wed, 29 Feb 2023 12:00:00 +0000",   // 2023 is no leap year
             "Fri, 31 Apr 2024 12:00:00 +0000",   // April has 30 days
             "Mon, 00 Jan 2024 12:00:00 +0000",   // day 0
             "Tue, 05 Mar 2024 14:07:09 +0100 ",  // trailing blank
             "Tue, 05 Mar 2024 14:07:09",         // no offset
             "",
         }) {
        const auto parsed = ParseTime(bad);
        EXPECT_FALSE(parsed.value) << "accepted \"" << bad << "\"";
        // A refusal must also carry a reason, even for the empty text.
        EXPECT_FALSE(parsed.fault.empty()) << bad;
    }
}

TEST(CheckMessage, ChecksAgainstTheFormOfTheChannel) {
    const auto count = CheckMessage(0, "-2147483648");
    EXPECT_TRUE(count.valid);
    EXPECT_EQ(count.kind, "count");
    // The LL literal keeps the lowest 32-bit count exact in the comparison.
    EXPECT_EQ(count.value, -2147483648LL);

    const auto time = CheckMessage(1, "Tue, 05 Mar 2024 14:07:09 +0100");
    EXPECT_TRUE(time.valid);
    EXPECT_EQ(time.kind, "time");
    EXPECT_EQ(time.instant, "2024-03-05T13:07:09Z");
    // The value of a time is its UTC instant in seconds, the same moment that the instant text
    // shows.
    EXPECT_EQ(time.value, 1709644029);

    const auto reading = CheckMessage(2, "Thermometer65");
    EXPECT_TRUE(reading.valid);
    EXPECT_EQ(reading.kind, "reading");
    EXPECT_EQ(reading.label, "Thermometer");
    EXPECT_EQ(reading.value, 65);

    // A valid message of another channel is invalid here, and keeps the channel's kind.
    for (const auto& [channel, text, kind] :
         {std::tuple{0, "Potentiometer1", "count"}, std::tuple{1, "12", "time"},
          std::tuple{2, "Tue, 05 Mar 2024 14:07:09 +0100", "reading"},
          std::tuple{2, "", "reading"}}) {
        const auto wrong = CheckMessage(channel, text);
        EXPECT_FALSE(wrong.valid) << text;
        EXPECT_EQ(wrong.kind, kind);
        EXPECT_FALSE(wrong.fault.empty());
        // No partial value may be left behind in a refused message.
        EXPECT_FALSE(wrong.value);
    }
}

// One second before the epoch must fall on the previous day instead of rounding towards zero. 2000
// is a leap year although it ends a century, and the last case lies beyond what a signed 32-bit
// second count can hold.
TEST(FormatUtc, WritesIsoTimes) {
    EXPECT_EQ(FormatUtc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatUtc(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(FormatUtc(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(FormatUtc(4102444799), "2099-12-31T23:59:59Z");
}

}  // namespace
}  // namespace quorvel::server
