/*
 * Turns texts that name a time or a span into integers, and microseconds since the epoch back into
 * text. ParseTimeBound and ParseUtcMicros share ParseInstant, which hands the "-N" form to
 * ParseRelative. Failures travel as a fault text beside the value, not as exceptions, and
 * ParseUtcMicros reduces them to nullopt. ReceivedAtReader puts a memory of the last second in
 * front of that path, so an instance carries state from call to call and threads must not share
 * one without a lock.
 */
#include "common/TimeBound.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "wire/Calendar.h"

namespace quorvel::server {

const char* const kTimeBoundForms =
    "accepted: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS[.FFFFFF] with an optional Z or +HH:MM/-HH:MM "
    "(UTC without one), or a time back from now: -N with s, m, h or d (e.g. -30m, -7d)";

namespace {

constexpr std::int64_t kMicros = 1000000;
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of text[at, at + n), or -1 when any of them is not a digit.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
    // A text that is too short gives -1 like a wrong character, so callers need no length test of
    // their own. They ask for at most 9 digits, which keeps value within an int.
    if (at + n > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!IsDigit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The first and last instants that FormatUtcMicros can write.
const std::int64_t kFirstMicros = DaysFromCivil(0, 1, 1) * 86400 * kMicros;
const std::int64_t kEndMicros = DaysFromCivil(10000, 1, 1) * 86400 * kMicros;

// An instant in microseconds since the epoch, or what is wrong with the text.
struct Instant {
    // Means something only while fault is empty: Refuse sets 0, which is itself a valid instant,
    // the start of 1970.
    std::int64_t micros = 0;
    std::string fault;
};

Instant Refuse(std::string fault) { return {0, std::move(fault)}; }

Instant Checked(std::int64_t micros) {
    if (micros < kFirstMicros || micros >= kEndMicros) {
        return Refuse("outside the years 0000..9999");
    }
    return {micros, std::string()};
}

// Seconds in one s, m, h or d; 0 for any other letter.
std::int64_t UnitSeconds(char letter) {
    switch (letter) {
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        default:
            return 0;
    }
}

// The caller has seen '-' and a digit in front, so text has at least two characters. "-30m" gives
// the number 30 and the unit 60, thus 1800 seconds before nowMicros; "-0s" is now itself.
Instant ParseRelative(std::string_view text, std::int64_t nowMicros) {
    // "-N" then one unit letter.
    if (IsDigit(text.back())) return Refuse("a time back from now needs its unit: s, m, h or d");
    const std::string_view number = text.substr(1, text.size() - 2);
    const int n = number.size() > 9 ? -1 : Digits(number, 0, number.size());
    if (n < 0) return Refuse("a time back from now is -N with 1..9 digits and s, m, h or d");
    const std::int64_t unit = UnitSeconds(text.back());
    if (unit == 0) return Refuse("the unit of a time back from now must be s, m, h or d");
    // At most 999999999 days: fits in seconds, not always in microseconds.
    const std::int64_t seconds = static_cast<std::int64_t>(n) * unit;
    // Compared in seconds, before the multiplication: 999999999d is 86399999913600 seconds, whose
    // microseconds would overflow 64 bits.
    if (seconds > (nowMicros - kFirstMicros) / kMicros)
        return Refuse("outside the years 0000..9999");
    return Checked(nowMicros - seconds * kMicros);
}

Instant ParseInstant(std::string_view text, std::int64_t nowMicros) {
    if (text.size() >= 2 && text.front() == '-' && IsDigit(text[1])) {
        return ParseRelative(text, nowMicros);
    }
    //                                        0123456789
    // A date is "YYYY-MM-DD"; a time follows at 11 as "HH:MM:SS".
    const int year = Digits(text, 0, 4);
    const int month = Digits(text, 5, 2);
    const int day = Digits(text, 8, 2);
    // A day that is not -1 proves at least ten characters, so text[4] and text[7] are there to
    // read; the tests of the numbers must stay first.
    if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') {
        return Refuse("not a date or time");
    }
    // Must come before the day's check, which passes month to DaysInMonth and uses it, less one,
    // as an index into kMonths.
    if (month < 1 || month > 12) return Refuse("month " + std::to_string(month) + " is not 01..12");
    if (day < 1 || day > DaysInMonth(year, month)) {
        return Refuse(std::string(kMonths[month - 1]) + " " + std::to_string(year) +
                      " has no day " + std::to_string(day));
    }
    std::int64_t micros = DaysFromCivil(year, month, day) * 86400 * kMicros;
    if (text.size() == 10) return Checked(micros);

    if (text[10] != 'T' && text[10] != ' ')
        return Refuse("the date must be followed by T or a blank");
    const int hour = Digits(text, 11, 2);
    const int minute = Digits(text, 14, 2);
    const int second = Digits(text, 17, 2);
    if (hour < 0 || minute < 0 || second < 0 || text[13] != ':' || text[16] != ':') {
        return Refuse("the time of day must be HH:MM:SS");
    }
    if (hour > 23) return Refuse("hour " + std::to_string(hour) + " is not 00..23");
    if (minute > 59) return Refuse("minute " + std::to_string(minute) + " is not 00..59");
    if (second > 59) return Refuse("second " + std::to_string(second) + " is not 00..59");
    micros += ((hour * 60 + minute) * 60 + second) * kMicros;

    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        std::size_t digits = 0;
        std::int64_t fraction = 0;
        for (++at; at < text.size() && IsDigit(text[at]); ++at, ++digits) {
            // Digits after the sixth are counted but not added, so a long run cannot overflow
            // fraction before it is refused.
            if (digits < 6) fraction = fraction * 10 + (text[at] - '0');
        }
        if (digits == 0 || digits > 6) return Refuse("the fraction must have 1..6 digits");
        // Scales to microseconds: ".25" gives 25 after two digits, and four more factors of ten
        // make 250000.
        for (std::size_t i = digits; i < 6; ++i) fraction *= 10;
        micros += fraction;
    }
    const std::string_view zone = text.substr(at);
    if (zone.empty() || zone == "Z") return Checked(micros);
    const int offsetHours = Digits(zone, 1, 2);
    const int offsetMinutes = Digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        offsetHours < 0 || offsetMinutes < 0) {
        return Refuse("the time must end with Z, +HH:MM or -HH:MM, or nothing");
    }
    if (offsetHours > 23 || offsetMinutes > 59) return Refuse("offset must be 00:00..23:59");
    // "+02:00" gives 7200000000, so 13:07:09+02:00 becomes 11:07:09 UTC. The range is checked
    // after the shift because an offset can carry a time near either end out of the allowed years.
    const std::int64_t offset = (offsetHours * 60 + offsetMinutes) * 60 * kMicros;
    // Local time minus its offset is UTC.
    return Checked(zone[0] == '+' ? micros - offset : micros + offset);
}

}  // namespace

TimeBound ParseTimeBound(std::string_view text, std::int64_t nowMicros) {
    const Instant instant = ParseInstant(text, nowMicros);
    if (!instant.fault.empty()) return {std::string(), instant.fault};
    return {FormatUtcMicros(instant.micros), std::string()};
}

std::optional<std::int64_t> ParseUtcMicros(std::string_view text) {
    // A leading '-' would be read as a span back from the 0 passed below, turning "-30m" into half
    // an hour before 1970. The empty text is caught first because front() needs a character.
    if (text.empty() || text.front() == '-') return std::nullopt;
    const Instant instant = ParseInstant(text, 0);
    if (!instant.fault.empty()) return std::nullopt;
    return instant.micros;
}

std::string FormatUtcMicros(std::int64_t micros) {
    // Division rounds toward zero, so an instant before 1970 can leave a negative rest; a day is
    // then borrowed to make it a time of day. -1 becomes day -1 with 86399999999 left, thus
    // 1969-12-31T23:59:59.999999Z.
    std::int64_t days = micros / (86400 * kMicros);
    std::int64_t rest = micros % (86400 * kMicros);
    if (rest < 0) {
        rest += 86400 * kMicros;
        --days;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, year, month, day);
    const std::int64_t seconds = rest / kMicros;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02lld:%02lld:%02lld.%06lldZ",
                  static_cast<long long>(year), month, day, static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                  static_cast<long long>(rest % kMicros));
    return text;
}

std::optional<std::int64_t> ReceivedAtReader::Micros(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS." of received_at, and the fraction's six digits with "Z" after it.
    constexpr std::size_t kSecondLength = 20;
    constexpr std::size_t kTextLength = kSecondLength + 7;
    // A text of the remembered second needs only its fraction: .250000 adds 250000 to
    // secondMicros_. Before the first success second_ is empty and cannot equal these 20
    // characters.
    if (text.size() == kTextLength && text.back() == 'Z' &&
        text.substr(0, kSecondLength) == second_) {
        std::int64_t fraction = 0;
        bool digits = true;
        for (const char c : text.substr(kSecondLength, 6)) {
            digits = digits && c >= '0' && c <= '9';
            fraction = fraction * 10 + (c - '0');
        }
        if (digits) return secondMicros_ + fraction;
    }
    const auto micros = ParseUtcMicros(text);
    // Only a time that comes back as the same text is one in this form.
    if (!micros || FormatUtcMicros(*micros) != text) return std::nullopt;
    // Reached only after the round trip, so text has its full length, and a refused text leaves
    // the remembered second as it was.
    second_.assign(text.substr(0, kSecondLength));
    // Rounds down to the whole second, before 1970 too: for -1 the remainder is 999999 and
    // secondMicros_ becomes -1000000.
    secondMicros_ = *micros - ((*micros % kMicros) + kMicros) % kMicros;
    return micros;
}

Duration ParseDuration(std::string_view text) {
    const auto refuse = [](std::string fault) { return Duration{0, std::move(fault)}; };
    if (text.empty()) return refuse("is empty: N with s, m, h or d, e.g. 30d");
    if (IsDigit(text.back())) return refuse("needs its unit: s, m, h or d (e.g. 30d)");
    const std::string_view number = text.substr(0, text.size() - 1);
    // "30d" gives 30 and, with its unit, 2592000 seconds. The test for an empty number is needed
    // because Digits returns 0 for no digits, and a bare "d" would be refused as a zero span.
    const int n = number.empty() || number.size() > 9 ? -1 : Digits(number, 0, number.size());
    if (n < 0) return refuse("must be N with 1..9 digits and s, m, h or d (e.g. 30d)");
    const std::int64_t unit = UnitSeconds(text.back());
    if (unit == 0) return refuse("the unit must be s, m, h or d (e.g. 30d)");
    if (n == 0) return refuse("must be longer than 0");
    return {static_cast<std::int64_t>(n) * unit, std::string()};
}

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace quorvel::server
