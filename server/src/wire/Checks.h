// The forms of the messages that a Quorvel client sends, and their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

// Channel named by a greeting: "ZERO\n" 0, "ONE\n" 1, "TWO\n" 2.
std::optional<int> ParseGreeting(std::string_view text);

// The result of one form check: a value, or the fault that the text has.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string fault;  // empty when value is set
};

// Decimal text of a signed 32-bit number: an optional '-', then digits without
// leading zeros ("0" alone for zero); no '+', no blanks.
Parsed<std::int32_t> ParseCount(std::string_view text);

struct Reading {
    std::string label;    // "Potentiometer" or "Thermometer"
    std::uint16_t value;  // 0..65535
};
// A label directly followed by the decimal text of 0..65535.
Parsed<Reading> ParseReading(std::string_view text);

struct ClientTime {
    std::int64_t utcSeconds;  // the instant, seconds since 1970-01-01T00:00:00Z
    int offsetMinutes;        // the client's offset from UTC
};
// strftime's "%a, %d %b %Y %T %z" in the POSIX locale with a four-digit year,
// e.g. "Tue, 05 Mar 2024 14:07:09 +0100". The weekday must match the date.
Parsed<ClientTime> ParseTime(std::string_view text);

// ISO 8601 text in UTC for seconds since the epoch, e.g. "2024-03-05T13:07:09Z".
std::string FormatUtc(std::int64_t utcSeconds);
// The client's own form of a time, its offset given in minutes: "Tue, 05 Mar 2024 14:07:09 +0100";
// none for a year outside 0..9999.
std::optional<std::string> ClientTimeText(std::int64_t utcSeconds, int offsetMinutes);

// What a data message on a channel turned out to be.
struct CheckedMessage {
    std::string kind;  // "count", "time" or "reading"
    std::optional<std::string> label;
    std::optional<std::int64_t> value;   // the count, the reading, or the time's epoch seconds
    std::optional<std::string> instant;  // time messages: FormatUtc of the instant
    bool valid = false;
    std::string fault;  // set when !valid
};
CheckedMessage CheckMessage(int channel, std::string_view text);

}  // namespace quorvel::server
