// Readings in real units: per label a unit and a linear map from the raw counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/MessageRow.h"

namespace quorvel::server {

// scaled = raw * scale + offset, in unit.
struct Calibration {
    std::string unit;
    double scale = 1.0;
    double offset = 0.0;
    // Decimal places of scale and offset as written (the more of the two), -1 for an exponent
    // form: raw * scale + offset has at most that many, and is rounded to them, so that the
    // stored number is the one nearest that decimal (21.935563, not 21.935563000000002).
    int decimals = -1;
};

// raw * scale + offset, rounded to decimals places when that is 0..12: the number nearest the
// decimal that so many places show.
double ScaledValue(std::int64_t raw, double scale, double offset, int decimals);
// The decimal places of scale and offset in their shortest text forms (the more of the two), -1
// when one needs an exponent: a calibration's decimals when it was written so.
int ShortestDecimals(double scale, double offset);

class Calibrations {
  public:
    // Takes "LABEL=UNIT:SCALE:OFFSET" (e.g. "Thermometer=°C:0.322581:-50"); returns what is
    // wrong with it, or "" when it was added.
    std::string Add(std::string_view text);
    bool Empty() const { return byLabel_.empty(); }
    const Calibration* Find(const std::string& label) const;
    // Sets row.scaled and row.unit for a valid reading whose label has a calibration; leaves
    // every other row as it is.
    void Apply(MessageRow& row) const;

  private:
    std::map<std::string, Calibration> byLabel_;
};

// A scaled value as shown to people: six significant digits, e.g. "21.9356".
std::string ScaledText(double scaled);

// A reading's value as shown to people: "223 = 21.9356 °C" when the row carries a scaled value
// and its unit, "223 (raw counts)" when it does not.
std::string ReadingText(std::int64_t value, const std::optional<double>& scaled,
                        const std::optional<std::string>& unit);
// The same for a stored row (a valid reading).
std::string ReadingText(const MessageRow& row);

}  // namespace quorvel::server
