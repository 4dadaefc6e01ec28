// The times that bound an export: absolute dates and times, or a span back from now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

// The forms a time bound may take, for error messages and help.
extern const char* const kTimeBoundForms;

struct TimeBound {
    std::string utc;    // the instant in the form received_at uses, "2024-03-05T13:07:09.000000Z"
    std::string fault;  // set when the text is refused: what is wrong with it
};

// Reads "YYYY-MM-DD" (midnight UTC), "YYYY-MM-DDTHH:MM:SS" (a blank may stand for the T) with an
// optional fraction of up to 6 digits and an optional "Z" or offset "+HH:MM"/"-HH:MM" (UTC
// without one), or "-N" and a unit s, m, h or d: that long before nowMicros (microseconds since
// the epoch). Dates and times are checked against the calendar.
TimeBound ParseTimeBound(std::string_view text, std::int64_t nowMicros);

// An absolute time of the forms above (a received_at text among them) in microseconds since the
// epoch; nullopt when it is not one.
std::optional<std::int64_t> ParseUtcMicros(std::string_view text);

// Microseconds since the epoch in the form received_at uses; years 0000..9999.
std::string FormatUtcMicros(std::int64_t micros);

// Reads received_at texts, which come many to a second: while the second stays, only the
// fraction is read.
class ReceivedAtReader {
  public:
    // The microseconds since the epoch of a text in exactly the form FormatUtcMicros writes;
    // nullopt for any other text.
    std::optional<std::int64_t> Micros(std::string_view text);

  private:
    std::string second_;  // the last second read, its text up to the fraction
    std::int64_t secondMicros_ = 0;
};

// A span of time as "N" and a unit s, m, h or d (e.g. "30d", "12h"), N of 1..9 digits: its
// seconds, or what is wrong with the text.
struct Duration {
    std::int64_t seconds = 0;
    std::string fault;
};
Duration ParseDuration(std::string_view text);

// The current time in microseconds since the epoch.
std::int64_t NowMicros();

}  // namespace quorvel::server
