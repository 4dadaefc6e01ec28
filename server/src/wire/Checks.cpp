/*
 * Checks the text of client messages by channel and writes times back as text. CheckMessage picks
 * ParseCount, ParseTime or ParseReading and flattens the result into one CheckedMessage; each
 * parser returns either a value or a fault, never both. The parsers take the whole text strictly,
 * with no blanks trimmed. Times are held as UTC seconds plus an offset in minutes, and both
 * formatters split them through SplitDays and CivilFromDays.
 */
#include "wire/Checks.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "wire/Calendar.h"

namespace quorvel::server {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal number with no leading zeros, up to limit.
// Returns the fault, or an empty text.
std::string ReadDecimal(std::string_view digits, std::uint64_t limit, std::uint64_t& out) {
    if (digits.empty()) return "no digits";
    // With this rule and the refusal of "-0" in ParseCount, each number has exactly one accepted
    // text.
    if (digits.size() > 1 && digits[0] == '0') return "leading zero";
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (!IsDigit(c)) return "not a digit";
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so a long run of digits stops here before the 64-bit value
        // could wrap. On a fault, out is left untouched.
        if (value > limit) return "out of range";
    }
    out = value;
    return {};
}

// Two or four fixed digits at pos; -1 when any is not a digit.
int FixedDigits(std::string_view text, std::size_t pos, std::size_t count) {
    // The caller guarantees that pos + count lies within text; ParseTime does so by its length
    // test.
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!IsDigit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The match is exact, case included. The position serves as the number: Sunday is 0 and January is
// 0, to which ParseTime adds 1.
int IndexOf(std::string_view name, const std::string_view* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::optional<int> ParseGreeting(std::string_view text) {
    // The newline is part of the greeting, so "ZERO" without it names no channel.
    if (text == "ZERO\n") return 0;
    if (text == "ONE\n") return 1;
    if (text == "TWO\n") return 2;
    return std::nullopt;
}

Parsed<std::int32_t> ParseCount(std::string_view text) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (negative && text == "0") return {std::nullopt, "negative zero"};
    std::uint64_t magnitude = 0;
    // The negative side reaches one further, so "-2147483648" is accepted and "2147483648" is out
    // of range. A lone "-" leaves no digits and fails in ReadDecimal.
    const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    std::string fault = ReadDecimal(text, limit, magnitude);
    if (!fault.empty()) return {std::nullopt, "count: " + fault};
    // Negated in 64 bits, because the magnitude 2147483648 does not fit a signed 32-bit number.
    const auto value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return {static_cast<std::int32_t>(value), {}};
}

Parsed<Reading> ParseReading(std::string_view text) {
    for (const std::string_view label : {"Potentiometer", "Thermometer"}) {
        if (text.substr(0, label.size()) != label) continue;
        std::uint64_t value = 0;
        // Everything after the label must be digits: "Thermometer21" reads as 21, while
        // "Thermometer 21" fails on the blank.
        std::string fault = ReadDecimal(text.substr(label.size()), 65535, value);
        if (!fault.empty()) return {std::nullopt, "reading: " + fault};
        return {Reading{std::string(label), static_cast<std::uint16_t>(value)}, {}};
    }
    return {std::nullopt, "reading: unknown label"};
}

Parsed<ClientTime> ParseTime(std::string_view text) {
    // "Www, DD Mmm YYYY HH:MM:SS +HHMM"
    //  0123456789012345678901234567890
    constexpr std::string_view kShape = "aaa, 00 aaa 0000 00:00:00 +0000";
    // Must come first: the loop and the fixed positions below index text without further bounds
    // tests.
    if (text.size() != kShape.size()) return {std::nullopt, "time: wrong length"};
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char want = kShape[i];
        // A '0' in the shape demands a digit and punctuation must match itself; letters and the
        // sign pass here and are checked below. From here on FixedDigits cannot return -1.
        if ((want == '0' && !IsDigit(text[i])) ||
            (want != '0' && want != 'a' && want != '+' && text[i] != want)) {
            return {std::nullopt, "time: not of the form 'Www, DD Mmm YYYY HH:MM:SS +HHMM'"};
        }
    }
    const int weekday = IndexOf(text.substr(0, 3), kWeekdays.data(), kWeekdays.size());
    if (weekday < 0) return {std::nullopt, "time: unknown weekday"};
    // IndexOf gives -1 for an unknown name, which the + 1 turns into 0; known months become 1..12.
    const int month = IndexOf(text.substr(8, 3), kMonths.data(), kMonths.size()) + 1;
    if (month < 1) return {std::nullopt, "time: unknown month"};
    const int day = FixedDigits(text, 5, 2);
    const int year = FixedDigits(text, 12, 4);
    const int hour = FixedDigits(text, 17, 2);
    const int minute = FixedDigits(text, 20, 2);
    const int second = FixedDigits(text, 23, 2);
    const char sign = text[26];
    const int offHours = FixedDigits(text, 27, 2);
    const int offMinutes = FixedDigits(text, 29, 2);
    // Needs a month already known to be 1..12, since DaysInMonth indexes its table with it.
    if (day < 1 || day > DaysInMonth(year, month)) return {std::nullopt, "time: no such day"};
    // 60 is a leap second, which strftime can show.
    if (hour > 23 || minute > 59 || second > 60) return {std::nullopt, "time: no such time"};
    if ((sign != '+' && sign != '-') || offHours > 23 || offMinutes > 59) {
        return {std::nullopt, "time: bad UTC offset"};
    }
    const std::int64_t days = DaysFromCivil(year, month, day);
    // 1970-01-01 was a Thursday.
    if (((days % 7) + 7 + 4) % 7 != weekday) {
        return {std::nullopt, "time: weekday does not match the date"};
    }
    // The sign covers hours and minutes together: "-0330" is -210.
    const int offset = (sign == '-' ? -1 : 1) * (offHours * 60 + offMinutes);
    // A second of 60 runs into the next minute, so 23:59:60 yields the same instant as 00:00:00 of
    // the following day.
    const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
    // Local time is ahead of UTC by the offset, so it is subtracted: 14:07:09 +0100 becomes
    // 13:07:09 UTC, 1709644029.
    return {ClientTime{local - offset * 60, offset}, {}};
}

namespace {

// Whole days since 1970-01-01 and the seconds into the last of them, for times before it too.
void SplitDays(std::int64_t seconds, std::int64_t& days, std::int64_t& rest) {
    days = seconds / 86400;
    rest = seconds % 86400;
    // Division truncates toward zero, so second -1 first gives day 0 and rest -1; this turns it
    // into day -1 and rest 86399, that is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
}

}  // namespace

std::string FormatUtc(std::int64_t utcSeconds) {
    std::int64_t days = 0;
    std::int64_t rest = 0;
    SplitDays(utcSeconds, days, rest);
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, year, month, day);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(year),
                  month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return buf;
}

// The kind is set even when the check fails, while value, label and instant stay empty then.
CheckedMessage CheckMessage(int channel, std::string_view text) {
    CheckedMessage out;
    switch (channel) {
        case 0: {
            out.kind = "count";
            auto parsed = ParseCount(text);
            if (parsed.value) out.value = *parsed.value;
            out.fault = std::move(parsed.fault);
            break;
        }
        case 1: {
            out.kind = "time";
            auto parsed = ParseTime(text);
            if (parsed.value) {
                // Only the instant is kept; the client's offset does not reach CheckedMessage.
                out.value = parsed.value->utcSeconds;
                out.instant = FormatUtc(parsed.value->utcSeconds);
            }
            out.fault = std::move(parsed.fault);
            break;
        }
        case 2: {
            out.kind = "reading";
            auto parsed = ParseReading(text);
            if (parsed.value) {
                out.label = parsed.value->label;
                out.value = parsed.value->value;
            }
            out.fault = std::move(parsed.fault);
            break;
        }
        default:
            out.kind = "unknown";
            out.fault = "no such channel";
    }
    // Validity rests on the fault alone, so a failing path must leave a fault that is not empty.
    out.valid = out.fault.empty();
    return out;
}

std::optional<std::string> ClientTimeText(std::int64_t utcSeconds, int offsetMinutes) {
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t days = 0;
    std::int64_t rest = 0;
    // Shifted to the client's local time before the split, so date, weekday and the year limit
    // below are the local ones. Widened first so that the product is computed in 64 bits.
    SplitDays(utcSeconds + std::int64_t{offsetMinutes} * 60, days, rest);
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, year, month, day);
    if (year < 0 || year > 9999) return std::nullopt;
    const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
    // The sign is printed apart from the digits: for -30 minutes the hours are 0 and could not
    // carry it, and the text must be "-0030".
    const int offset = std::abs(offsetMinutes);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d %c%02d%02d",
                  kWeekdays[weekday], day, kMonths[month - 1], static_cast<long long>(year),
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60), offsetMinutes < 0 ? '-' : '+', offset / 60,
                  offset % 60);
    return std::string(text);
}

}  // namespace quorvel::server
